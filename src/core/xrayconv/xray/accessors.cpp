// Accessors: which of several alternative keys counts, and the expansion of
// protocol settings into one endpoint per server and user.
#include "base/text.h"
#include "core/xrayconv/xray/decode_internal.h"
#include "core/xrayconv/xray/flex_internal.h"
#include "core/xrayconv/xray/xray.h"

namespace tev::xray {

namespace {

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Puts "\n" between entries and none at the end: ["a","b"] gives "a\nb", and an empty list gives
// "".
std::string joinLines(const StringList& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string strategyType(const BalancingRule& b) {
  return b.strategy ? trimmed(b.strategy->type) : std::string();
}

}  // namespace

// ---- Config and routing -------------------------------------------------------

std::string Label(const Config& c) {
  // The first non-blank of remarks, remark, name, ps and tag wins, returned trimmed. For example,
  // remarks "  " with name " n " gives "n".
  for (const std::string* s : {&c.remarks, &c.remark, &c.name, &c.ps, &c.tag}) {
    if (!blank(*s)) return trimmed(*s);
  }
  return "";
}

// Keeps only balancers with a non-blank tag and at least one selector. They are returned as
// pointers into c.routing, so they stay valid only while c lives unchanged.
std::vector<const BalancingRule*> Balancers(const Config& c) {
  std::vector<const BalancingRule*> out;
  if (!c.routing) return out;
  for (const auto& b : c.routing->balancers) {
    if (b && !blank(b->tag) && !b->selector.empty()) out.push_back(b.get());
  }
  return out;
}

// Lowercased for comparison, while StrategyDisplay keeps the original spelling. Both fall back to
// "random" when the strategy is missing or its type is blank.
std::string StrategyName(const BalancingRule& b) {
  std::string t = ToLowerASCII(strategyType(b));
  return t.empty() ? "random" : t;
}

std::string StrategyDisplay(const BalancingRule& b) {
  std::string t = strategyType(b);
  return t.empty() ? "random" : t;
}

// Uses a prefix match: selector "proxy-" selects both "proxy-a" and "proxy-b", and an empty
// selector string selects every tag.
bool Selects(const BalancingRule& b, std::string_view tag) {
  for (const auto& sel : b.selector) {
    if (tag.starts_with(sel)) return true;
  }
  return false;
}

// ---- stream settings ---------------------------------------------------------------

std::string NetworkName(const StreamSettings* s) {
  // A missing settings object counts as TCP. network is read first, and type is used only when
  // network is blank.
  if (s == nullptr) return "tcp";
  std::string n = ToLowerASCII(TrimSpace(s->network));
  if (n.empty()) n = ToLowerASCII(TrimSpace(s->type));
  // Folds aliases into one name per transport. Empty, "raw" and "none" give "tcp"; "http" and "h3"
  // give "h2"; "gun" gives "grpc"; "mkcp" gives "kcp"; "splithttp" gives "xhttp"; and "WebSocket"
  // gives "ws". Any other name is returned lowercased for the caller to reject.
  if (n.empty() || n == "raw" || n == "tcp" || n == "none") return "tcp";
  if (n == "h2" || n == "h3" || n == "http") return "h2";
  if (n == "gun") return "grpc";
  if (n == "mkcp") return "kcp";
  if (n == "splithttp") return "xhttp";
  if (n == "websocket") return "ws";
  return n;
}

std::string SecurityName(const StreamSettings* s) {
  if (s == nullptr) return "none";
  std::string sec = ToLowerASCII(TrimSpace(s->security));
  // An empty security with realitySettings present counts as Reality, so those settings need no
  // explicit security value.
  if (sec.empty()) return s->realitySettings ? "reality" : "none";
  if (sec == "auto" || sec == "none") return "none";
  // "xtls" is treated as plain TLS, and its settings are found through TLS(), which falls back to
  // xtlsSettings.
  if (sec == "xtls") return "tls";
  return sec;
}

const TLSConfig* TLS(const StreamSettings* s) {
  if (s == nullptr) return nullptr;
  // This getter and the three below it return the primary settings when set and otherwise the
  // alias (xtls, tcp, websocket, gun), so the primary wins when both appear.
  return s->tlsSettings ? s->tlsSettings.get() : s->xtlsSettings.get();
}

const TCPConfig* TCP(const StreamSettings* s) {
  if (s == nullptr) return nullptr;
  return s->rawSettings ? s->rawSettings.get() : s->tcpSettings.get();
}

const WSConfig* WS(const StreamSettings* s) {
  if (s == nullptr) return nullptr;
  return s->wsSettings ? s->wsSettings.get() : s->websocketSettings.get();
}

const GRPCConfig* GRPC(const StreamSettings* s) {
  if (s == nullptr) return nullptr;
  return s->grpcSettings ? s->grpcSettings.get() : s->gunSettings.get();
}

// Returns a copy that has passed through Resolved, so callers see the settings with "extra" merged
// in.
std::optional<XHTTPConfig> XHTTP(const StreamSettings* s) {
  if (s == nullptr) return std::nullopt;
  const XHTTPConfig* x = s->xhttpSettings ? s->xhttpSettings.get() : s->splithttpSettings.get();
  if (x == nullptr) return std::nullopt;
  return Resolved(*x);
}

// Returns the first UDP mask whose trimmed type matches type in any case; later masks of the same
// type are ignored.
const Mask* UDPMask(const StreamSettings* s, std::string_view type) {
  if (s == nullptr || !s->finalmask) return nullptr;
  for (const auto& m : s->finalmask->udp) {
    if (m && EqualFoldASCII(TrimSpace(m->type), type)) return m.get();
  }
  return nullptr;
}

const QuicParamsConfig* QuicParams(const StreamSettings* s) {
  if (s == nullptr || !s->finalmask) return nullptr;
  return s->finalmask->quicParams.get();
}

// When extra holds JSON that decodes as a whole XHTTPConfig, that object replaces x except for
// host, path and mode, which keep x's values. Every other field of x, headers for example, is then
// discarded. Blank, "null" or undecodable extra returns x unchanged.
XHTTPConfig Resolved(const XHTTPConfig& x) {
  std::string_view extra = TrimSpace(x.extra);
  if (extra.empty() || extra == "null") return x;
  Result<XHTTPConfig> decoded = Decode<XHTTPConfig>(extra);
  if (!decoded) return x;
  XHTTPConfig out = std::move(*decoded);
  out.host = x.host;
  out.path = x.path;
  out.mode = x.mode;
  // Cleared so that resolving the result a second time returns it unchanged.
  out.extra.clear();
  return out;
}

// Null, or all six ranges unset with a zero keep-alive period, counts as empty. A single set field
// makes the config non-empty.
bool IsZero(const XmuxConfig* x) {
  if (x == nullptr) return true;
  return !x->maxConcurrency.set && !x->maxConnections.set && !x->cMaxReuseTimes.set &&
         !x->cMaxLifetimeMs.set && !x->hMaxRequestTimes.set && !x->hMaxReusableSecs.set &&
         x->hKeepAlivePeriod == 0;
}

std::string PEM(const TLSCertConfig& c) { return joinLines(c.certificate); }
std::string KeyPEM(const TLSCertConfig& c) { return joinLines(c.key); }

// The single serverName wins when it is not blank. Otherwise the first entry of serverNames is
// returned untrimmed, or "" when that list is empty.
std::string SNI(const RealityConfig& r) {
  if (!blank(r.serverName)) return trimmed(r.serverName);
  return r.serverNames.empty() ? std::string() : r.serverNames.front();
}

std::string ShortIDValue(const RealityConfig& r) {
  if (!blank(r.shortId)) return trimmed(r.shortId);
  return r.shortIds.empty() ? std::string() : r.shortIds.front();
}

// password is the fallback spelling for the public key.
std::string PublicKeyValue(const RealityConfig& r) {
  if (!blank(r.publicKey)) return trimmed(r.publicKey);
  return trimmed(r.password);
}

// ---- protocol settings ---------------------------------------------------------------

std::pair<std::string, std::string> Credentials(const ProxyAccount& a) {
  // user and pass take precedence over username and password, and each of the two is chosen
  // independently.
  std::string user = blank(a.user) ? trimmed(a.username) : trimmed(a.user);
  std::string pass = blank(a.pass) ? trimmed(a.password) : trimmed(a.pass);
  return {user, pass};
}

std::string FirstNonEmpty(const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (!blank(s)) return trimmed(s);
  }
  return "";
}

// Gives one endpoint per user of each server, and a server with no users still gives one endpoint
// with an empty id. The top-level address and id are used only when vnext gave nothing. Blank flow
// and encryption are then filled from the top-level values.
std::vector<VLESSEndpoint> Endpoints(const VLESSSettings& s) {
  std::vector<VLESSEndpoint> out;
  for (const auto& server : s.vnext) {
    if (!server) continue;
    if (server->users.empty()) {
      out.push_back({server->address, server->port, "", "", "", ""});
      continue;
    }
    for (const auto& u : server->users) {
      if (!u) continue;
      out.push_back({server->address, server->port, trimmed(u->id), trimmed(u->flow),
                     trimmed(u->encryption), u->email});
    }
  }
  if (out.empty() && (!s.address.empty() || !s.id.empty())) {
    out.push_back({s.address, s.port, trimmed(s.id), trimmed(s.flow), trimmed(s.encryption), ""});
  }
  for (auto& e : out) {
    if (e.encryption.empty()) e.encryption = trimmed(s.encryption);
    if (e.flow.empty()) e.flow = trimmed(s.flow);
  }
  return out;
}

std::vector<VMessEndpoint> Endpoints(const VMessSettings& s) {
  std::vector<VMessEndpoint> out;
  for (const auto& server : s.vnext) {
    if (!server) continue;
    for (const auto& u : server->users) {
      if (!u) continue;
      // alterId wins unless it is 0, in which case the lowercase alterid is used. Unlike VLESS, a
      // server with no users gives no endpoint.
      out.push_back({server->address, server->port, trimmed(u->id),
                     u->alterId != 0 ? u->alterId : u->alterid,
                     ToLowerASCII(TrimSpace(u->security)), u->email, u->experiments});
    }
  }
  if (out.empty() && (!s.address.empty() || !s.id.empty())) {
    out.push_back(
        {s.address, s.port, trimmed(s.id), s.alterId, ToLowerASCII(TrimSpace(s.security)), "", ""});
  }
  return out;
}

std::vector<TrojanServer> Endpoints(const TrojanSettings& s) {
  std::vector<TrojanServer> out;
  for (const auto& server : s.servers) {
    if (server) out.push_back(*server);
  }
  // The flat fields count only when servers gave nothing and an address or password is set.
  if (out.empty() && (!s.address.empty() || !s.password.empty())) {
    out.push_back({s.address, s.port, s.password, s.flow, ""});
  }
  return out;
}

std::vector<ShadowsocksServer> Endpoints(const ShadowsocksSettings& s) {
  std::vector<ShadowsocksServer> out;
  for (const auto& server : s.servers) {
    if (server) out.push_back(*server);
  }
  if (out.empty() && (!s.address.empty() || !s.password.empty())) {
    ShadowsocksServer flat;
    flat.address = s.address;
    flat.port = s.port;
    flat.method = s.method;
    flat.password = s.password;
    flat.uot = s.uot;
    flat.UoTVersion = s.UoTVersion;
    out.push_back(std::move(flat));
  }
  return out;
}

std::vector<ProxyEndpoint> Endpoints(const ProxyServerSettings& s) {
  std::vector<ProxyEndpoint> out;
  for (const auto& server : s.servers) {
    if (!server) continue;
    ProxyEndpoint e{server->address, server->port, "", "", server->headers};
    // Only the first non-null user's credentials are taken; later users are ignored.
    for (const auto& u : server->users) {
      if (!u) continue;
      std::tie(e.user, e.pass) = Credentials(*u);
      break;
    }
    out.push_back(std::move(e));
  }
  // The flat fallback needs an address; a user and pass alone create no endpoint.
  if (out.empty() && !s.address.empty()) {
    out.push_back({s.address, s.port, trimmed(s.user), trimmed(s.pass), {}});
  }
  return out;
}

// obfs may be absent, "null", a JSON object or a JSON string. obfsPassword, then obfs-password,
// supplies the fallback password. An object that fails to parse gives an empty type together with
// the fallback.
HysteriaObfs ParsedObfs(const HysteriaSettings& h) {
  std::string fallback = FirstNonEmpty({h.obfsPassword, h.obfs_password});
  std::string_view raw = TrimSpace(h.obfs);
  if (raw.empty() || raw == "null") return {"", fallback};
  if (raw.front() == '{') {
    Result<detail::ObfsObject> o = [&]() -> Result<detail::ObfsObject> {
      auto doc = detail::JDoc::Parse(raw);
      if (!doc) return Fail(doc.error());
      return detail::DecodeNode<detail::ObfsObject>(*doc, doc->Root());
    }();
    if (!o) return {"", fallback};
    std::string password = fallback;
    // salamander.password wins over the object's own password, and both win over the fallback. For
    // example, {"type":"salamander","password":"p"} gives type "salamander" with password "p".
    if (o->salamander && !blank(o->salamander->password)) {
      password = trimmed(o->salamander->password);
    } else if (!blank(o->password)) {
      password = trimmed(o->password);
    }
    return {trimmed(o->type), password};
  }
  // Anything else is decoded as a JSON string and used as the type. If that decoding fails, the
  // type is empty.
  Result<std::string> text = DecodeString(raw);
  if (!text) return {"", fallback};
  return {trimmed(*text), fallback};
}

}  // namespace tev::xray
