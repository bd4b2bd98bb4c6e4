// The conversion loop, proxy names, the proxy skeleton and the steps every
// protocol shares (UDP flag, mux, dialer options).
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ranges>

#include "base/format.h"
#include "base/text.h"
#include "core/xrayconv/convert/internal.h"

namespace tev::convert {

std::string Diagnostic::String() const {
  return Sprintf("%s: %s: %s", Fatal ? "skipped" : "warning", Source, Message);
}

// The converter writes into r through a reference, and r is returned only when Run succeeds; in
// strict mode its partial contents are dropped.
tev::Result<Result> Convert(const std::vector<xray::Config>& configs, const Options& options) {
  Result r;
  detail::Converter c(options, r);
  if (tev::Status st = c.Run(configs); !st) return Fail(st.error());
  return r;
}

namespace detail {

// ---- text helpers ---------------------------------------------------------------

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// Trims before lowering, so " VLESS " compares equal to "vless".
std::string Lower(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

// Returns the first non-blank text, trimmed; when every text is blank, or there are none, the
// result is empty.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!IsBlank(t)) return Trim(t);
  }
  return {};
}

// Blank entries are dropped, so a list of only blanks gives an empty sequence.
FlowSeq FlowOf(const std::vector<std::string>& list) {
  FlowSeq out;
  for (const std::string& item : list) {
    std::string t = Trim(item);
    if (!t.empty()) out.items.emplace_back(std::move(t));
  }
  return out;
}

// Brackets are stripped only when both ends have one, so "[::1" stays as written.
std::string Unbracket(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  return std::string(address);
}

namespace {
// The alphabet argument of the base64 helpers indexes this array, so it must be 0 to 3.
constexpr int kSodiumVariants[] = {
    sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
    sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING};
}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text, int alphabet) {
  // Every four characters decode to at most three bytes, and the extra three leave room for an
  // unpadded tail. Example: 6 unpadded characters get a 6-byte buffer and decode to 4 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, kSodiumVariants[alphabet]) != 0) {
    // A non-zero return means the text does not decode in this variant.
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Tries the standard alphabet with padding and then without, then the URL-safe alphabet the same
// way. The first variant that decodes wins, so text valid in two variants decodes as the earlier
// one.
std::optional<std::string> DecodeAnyBase64(std::string_view text) {
  for (int a = 0; a < 4; ++a) {
    if (auto d = DecodeBase64(text, a)) return d;
  }
  return std::nullopt;
}

std::string EncodeBase64(std::string_view bytes, int alphabet) {
  // The encoded length counts the terminating NUL, which the strlen resize below drops.
  std::string out(sodium_base64_encoded_len(bytes.size(), kSodiumVariants[alphabet]), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), kSodiumVariants[alphabet]);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> DecodeHex(std::string_view text) {
  // Odd lengths cannot pair into bytes and fail at once; an empty text gives an empty result.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "4a" gives 4*16 + 10 = 74.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first, in lower-case digits: byte 74 becomes "4a".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Drops control bytes (below 32, and 127) but keeps every byte from 128 up, then repairs any
// invalid UTF-8; a name with nothing left becomes "proxy".
std::string SanitizeName(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : TrimSpace(name)) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u != 127) kept += c;
  }
  std::string out = ToValidUTF8(TrimSpace(kept));
  if (out.empty()) return "proxy";
  if (out.size() > 120) {
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = Trim(std::string_view(out).substr(0, cut));
    if (out.empty()) return "proxy";
  }
  return out;
}

// A bracketed host is split at its closing bracket and any other host at the last colon. An
// unbracketed host that still holds a colon is refused, so a bare IPv6 address is never read as a
// host and a port.
tev::Result<std::pair<std::string, int>> SplitEndpoint(std::string_view endpoint) {
  std::string_view e = TrimSpace(endpoint);
  if (e.empty()) return Fail("the endpoint is empty");
  std::string_view host, port;
  if (e.front() == '[') {
    std::size_t close = e.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("malformed IPv6 address %q", e));
    // Example: "[::1]:443" gives host "::1" and port 443, while "[::1]" fails for lack of a port.
    if (close + 1 >= e.size() || e[close + 1] != ':') return Fail(Errorf("no port in %q", e));
    host = e.substr(1, close - 1);
    port = e.substr(close + 2);
  } else {
    std::size_t colon = e.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("no port in %q", e));
    host = e.substr(0, colon);
    port = e.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Fail(Errorf("IPv6 address %q must be bracketed", host));
    }
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first non-digit, so the end check rejects "80x"; a leading "+" fails
  // to parse, and "-1" parses and is caught by the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return Fail(Errorf("invalid port %q", port));
  }
  if (n < 1 || n > 65535) return Fail(Errorf("port %d is out of range", n));
  return std::pair<std::string, int>(std::string(host), static_cast<int>(n));
}

// ---- the converter ---------------------------------------------------------------

namespace {

// The caller passes the protocol trimmed and lowered; an empty protocol also counts as no proxy.
bool isNonProxy(std::string_view protocol) {
  return protocol.empty() || protocol == "dns" || protocol == "freedom" || protocol == "loopback" ||
         protocol == "blackhole";
}

// The caller passes the tag lowered; these tags are too general to name a proxy.
bool isGenericTag(std::string_view lower) {
  static constexpr std::string_view kGeneric[] = {"proxy",    "proxies", "out",   "outbound",
                                                  "default",  "direct",  "block", "blocked",
                                                  "agentout", "main",    "node"};
  return std::find(std::begin(kGeneric), std::end(kGeneric), lower) != std::end(kGeneric);
}

// The core's own names: a proxy or group by one of them rejects the profile.
constexpr std::string_view kBuiltinNames[] = {"DIRECT",     "REJECT", "REJECT-DROP",
                                              "COMPATIBLE", "PASS",   "GLOBAL"};

}  // namespace

// Built-in and reserved names enter the table with counter 1, so uniqueName never hands them out
// as they are. Example: a proxy named "DIRECT" becomes "DIRECT #2".
Converter::Converter(const Options& o, Result& r) : opt_(o), res(r) {
  for (std::string_view n : kBuiltinNames) used_.emplace(std::string(n), 1);
  for (const std::string& n : opt_.ReservedNames) {
    std::string t = Trim(n);
    if (!t.empty()) used_.emplace(std::move(t), 1);
  }
}

void Converter::warn(std::string text) {
  res.Diagnostics.push_back({source_, std::move(text), false});
}

void Converter::skip(std::string text) {
  res.Diagnostics.push_back({source_, std::move(text), true});
  // Each skip also counts one skipped outbound, while warnings leave the count alone.
  ++res.Skipped;
}

// The table maps each name to the last suffix tried for it, so the next clash starts counting
// above that. Example: a second "A" gets "A #2" and used_["A"] becomes 2; a third tries "A #3". A
// candidate already taken literally is passed over.
std::string Converter::uniqueName(const std::string& name) {
  auto remember = [&](const std::string& key) {
    // Only changes made while an outbound is converting are journaled, so Run can undo exactly
    // those.
    if (!journaling_) return;
    auto it = used_.find(key);
    journal_.emplace_back(key, it == used_.end() ? std::nullopt : std::optional<int>(it->second));
  };
  auto it = used_.find(name);
  if (it == used_.end()) {
    remember(name);
    used_.emplace(name, 1);
    return name;
  }
  int counter = it->second;
  std::string candidate;
  do {
    ++counter;
    candidate = Sprintf("%s #%d", name, counter);
  } while (used_.contains(candidate));
  // remember runs before each change, so the journal holds the value to restore, or none when the
  // key was new.
  remember(name);
  used_[name] = counter;
  remember(candidate);
  used_.emplace(candidate, 1);
  return candidate;
}

// The label wins, then a tag that is not generic, then "type-host:port" with an IPv6 host put back
// in brackets. Example: vless, "::1", 443 gives "vless-[::1]:443". The prefix is added before
// sanitising, so it counts toward the length cut.
std::string Converter::name(std::string_view label, std::string_view tag, std::string_view type,
                            std::string_view address, std::int64_t port) {
  std::string text = Trim(label);
  if (text.empty()) {
    std::string t = Trim(tag);
    if (!isGenericTag(ToLowerASCII(t))) text = std::move(t);
  }
  if (text.empty()) {
    std::string host = Unbracket(TrimSpace(address));
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    text = Sprintf("%s-%s:%d", type, host, port);
  }
  return uniqueName(SanitizeName(opt_.NamePrefix + text));
}

tev::Result<MapPtr> Converter::base(const std::string& name, std::string_view type,
                                    std::string_view address, std::int64_t port) {
  std::string server = Trim(address);
  if (server.empty()) return Fail("the outbound has no server address");
  // The port is checked here as well as the address, so every proxy map that is built carries a
  // port from 1 to 65535.
  if (port < 1 || port > 65535) return Fail(Errorf("invalid server port %d", port));
  // The key order is set by these first insertions; "[::1]" is stored as the server "::1".
  return NewMap()
      ->Set("name", name)
      ->Set("type", type)
      ->Set("server", Unbracket(server))
      ->Set("port", port);
}

void Converter::udpFlag(const MapPtr& p) const { p->SetBoolTrue("udp", opt_.UDP); }

void Converter::applyMux(const MapPtr& p, const xray::Outbound& o, bool xudp) {
  // A missing or disabled mux writes nothing and warns nothing.
  if (!o.mux || !o.mux->enabled) return;
  // The packet encoding is kept only when the caller allows it and the xudp concurrency is
  // non-zero; either way a warning is left.
  if (xudp && o.mux->xudpConcurrency != 0) {
    p->Set("packet-encoding", "xudp");
    warn(
        "mux.cool is enabled but mihomo does not implement it; only the XUDP packet encoding was "
        "carried over");
    return;
  }
  warn("mux.cool is enabled but mihomo does not implement it; it was dropped");
}

void Converter::applyDialer(const MapPtr& p, const xray::Outbound& o) {
  const xray::StreamSettings* s = o.streamSettings.get();
  if (s != nullptr && s->sockopt) {
    const xray::Sockopt& so = *s->sockopt;
    p->SetBoolTrue("tfo", so.tcpFastOpen);
    p->SetBoolTrue("mptcp", so.tcpMptcp);
    p->SetStr("interface-name", Trim(so.interfaceName));
    p->SetInt("routing-mark", so.mark);
    std::string ds = Lower(so.domainStrategy);
    // The "ip"/"ipv" spellings and the use/force prefixes map to the same ip-version; any other
    // strategy writes no ip-version at all.
    if (ds == "useip4" || ds == "useipv4" || ds == "forceip4" || ds == "forceipv4") {
      p->Set("ip-version", "ipv4");
    } else if (ds == "useip6" || ds == "useipv6" || ds == "forceip6" || ds == "forceipv6") {
      p->Set("ip-version", "ipv6");
    } else if (ds == "useipv4v6" || ds == "useip46" || ds == "forceipv4v6" || ds == "forceip46") {
      p->Set("ip-version", "ipv4-prefer");
    } else if (ds == "useipv6v4" || ds == "useip64" || ds == "forceipv6v4" || ds == "forceip64") {
      p->Set("ip-version", "ipv6-prefer");
    }
    if (std::string dp = Trim(so.dialerProxy); !dp.empty()) {
      p->Set("dialer-proxy", dp);
      // The proxy map and its source are queued so that resolveDialerRefs can swap the tag for a
      // proxy name once the whole configuration is converted.
      dialerRefs_.push_back({p, dp, false, source_});
    }
    if (std::string tp = Trim(so.tproxy); !tp.empty() && Lower(tp) != "off") {
      warn("sockopt.tproxy is an inbound-side option and was dropped");
    }
  }
  if (o.proxySettings) {
    std::string tag = Trim(o.proxySettings->tag);
    // proxySettings.tag applies only when sockopt gave no dialer-proxy, so sockopt wins.
    if (!tag.empty() && !p->Has("dialer-proxy")) {
      p->Set("dialer-proxy", tag);
      dialerRefs_.push_back({p, tag, true, source_});
    }
  }
}

// A dialer-proxy names an Xray outbound tag; mihomo needs the proxy's name.
// A tag that became a proxy in the same configuration is replaced by that
// proxy's name; any other keeps its text, with a warning.
void Converter::resolveDialerRefs(const std::map<std::string, std::vector<std::string>>& tags) {
  // source_ is swapped for each warning so that it points at the outbound that made the reference,
  // then restored.
  std::string saved = source_;
  for (DialerRef& ref : dialerRefs_) {
    auto it = tags.find(ref.tag);
    if (it != tags.end() && !it->second.empty()) {
      // A tag that produced several proxies, one per endpoint, resolves to the first of them.
      ref.proxy->Set("dialer-proxy", it->second.front());
      continue;
    }
    source_ = ref.source;
    warn(
        Sprintf(ref.fromProxySettings
                    ? "proxySettings.tag %q was mapped to dialer-proxy; it only works if a proxy "
                      "with that exact name exists"
                    : "sockopt.dialerProxy %q was mapped to dialer-proxy; it only works if a proxy "
                      "with that exact name exists",
                ref.tag));
  }
  // Cleared so that references never carry over into the next configuration's tag table.
  dialerRefs_.clear();
  source_ = saved;
}

tev::Status Converter::Run(const std::vector<xray::Config>& configs) {
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const xray::Config& c = configs[i];
    std::string label = xray::Label(c);
    std::size_t balancers = xray::Balancers(c).size();
    std::size_t proxyOutbounds = 0;
    for (const auto& o : c.outbounds) {
      if (o && !isNonProxy(Lower(o->protocol))) ++proxyOutbounds;
    }
    // The configuration's label is passed on only when it has exactly one proxy outbound and no
    // balancers; otherwise an empty label is passed.
    std::string_view handedLabel =
        proxyOutbounds == 1 && balancers == 0 ? std::string_view(label) : std::string_view();
    // Maps each outbound tag of this configuration to the proxy names made from it; it feeds
    // dialer resolution and the balancers.
    std::map<std::string, std::vector<std::string>> tags;

    for (std::size_t j = 0; j < c.outbounds.size(); ++j) {
      if (!c.outbounds[j]) continue;
      const xray::Outbound& o = *c.outbounds[j];
      std::string protocol = Lower(o.protocol);
      if (isNonProxy(protocol)) continue;
      source_ = Sprintf("config[%d].outbounds[%d] (%s)", i, j, protocol);

      // These marks are taken before converting so that a failure can roll back to them.
      // Journaling is on only during this call, so names taken elsewhere are never undone.
      std::size_t diagnostics = res.Diagnostics.size();
      std::size_t refs = dialerRefs_.size();
      journal_.clear();
      journaling_ = true;
      Proxies made = convertOutbound(o, protocol, handedLabel);
      journaling_ = false;
      if (!made) {
        // Undo what the outbound left behind: its names, its warnings, its
        // dialer references.
        for (const auto& [key, previous] : std::ranges::reverse_view(journal_)) {
          if (previous) {
            used_[key] = *previous;
          } else {
            used_.erase(key);
          }
        }
        res.Diagnostics.resize(diagnostics);
        dialerRefs_.resize(refs);
        // In strict mode the first failure ends the run, prefixed with its source; otherwise one
        // skip record replaces the warnings that were discarded.
        if (opt_.Strict) return Fail(Errorf("%s: %w", source_, made.error()));
        skip(made.error().Text());
        continue;
      }
      std::string tag = Trim(o.tag);
      for (MapPtr& p : *made) {
        if (!tag.empty()) {
          if (const yamlx::Value* v = p->Get("name")) {
            tags[tag].push_back(std::get<std::string>(v->variant()));
          }
        }
        res.Proxies.push_back(std::move(p));
        ++res.Converted;
      }
    }
    journal_.clear();
    resolveDialerRefs(tags);
    // Dialer references are resolved before the balancers are built, and both see only this
    // configuration's tags.
    buildBalancers(i, c, tags);
  }
  // stable_sort moves skip records ahead of warnings while keeping each kind in the order it was
  // emitted.
  std::stable_sort(res.Diagnostics.begin(), res.Diagnostics.end(),
                   [](const Diagnostic& a, const Diagnostic& b) { return a.Fatal && !b.Fatal; });
  return {};
}

}  // namespace detail
}  // namespace tev::convert
