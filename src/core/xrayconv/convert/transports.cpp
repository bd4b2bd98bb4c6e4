// The transports: raw TCP with its HTTP masquerade, WebSocket
// and HTTP upgrade, HTTP/2, gRPC, mKCP and XHTTP.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/format.h"
#include "base/text.h"
#include "core/xrayconv/convert/internal.h"

namespace tev::convert::detail {

namespace {

// Lists the networks each protocol may use in the output. Any protocol other than these three
// fails for every network, plain "tcp" included. Network names arrive already normalised by
// xray::NetworkName, so aliases such as "raw" or "websocket" never reach this lookup.
bool allowed(std::string_view protocol, std::string_view network) {
  static const std::map<std::string_view, std::vector<std::string_view>> kAllowed = {
      {"vless", {"tcp", "ws", "h2", "grpc", "xhttp", "httpupgrade"}},
      {"vmess", {"tcp", "ws", "h2", "grpc", "kcp", "httpupgrade"}},
      {"trojan", {"tcp", "ws", "grpc", "httpupgrade"}},
  };
  auto it = kAllowed.find(protocol);
  return it != kAllowed.end() &&
         std::find(it->second.begin(), it->second.end(), network) != it->second.end();
}

// Returns the value under key only when it exists and holds a string. A missing key and a key
// holding a number, list or map both give nullptr, so callers can fall through to the next
// candidate key.
const std::string* stringAt(const MapPtr& p, std::string_view key) {
  const yamlx::Value* v = p->Get(key);
  return v ? std::get_if<std::string>(&v->variant()) : nullptr;
}

// ---- URL queries as Go's net/url reads and writes them -----------------------------

int hexValue(char c) {
  // Any non-hex character gives -1, which makes queryUnescape reject the whole escape.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component: "+" becomes a space and "%XY" becomes one byte. A "%" without two
// hex digits after it makes the whole component invalid; for example "a%4" and "%zz" both give
// nullopt, and splitEarlyData then drops that key=value pair.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // The two digits must still lie inside s: for "a%4" (size 3), i is 1 and 1 + 2 >= 3 rejects
      // it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // High digit times 16 plus low digit: "%2F" gives 2*16+15 = 47, the byte "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Percent-encodes everything except letters, digits and "-_.~", using uppercase hex, and writes a
// space as "+". For example, "a b/c" becomes "a+b%2Fc". Bytes are read as unsigned char so that c
// >> 4 stays within 0..15 for bytes above 127.
std::string queryEscape(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// A path such as "/ws?ed=2048": the path without its "ed" parameter and the
// early-data size it gave (0 when it gave none; the path is then unchanged).
std::pair<std::string, std::int64_t> splitEarlyData(const std::string& path) {
  // Quick exit: a path without "ed=" anywhere comes back byte for byte, and its query is not
  // re-encoded.
  if (path.find("ed=") == std::string::npos) return {path, 0};
  // The fragment is cut off before parsing and appended again at the end, so "/p?ed=10#x" comes
  // back as "/p#x" with size 10.
  std::size_t hash = path.find('#');
  std::string fragment = hash == std::string::npos ? "" : path.substr(hash);
  std::string_view rest = std::string_view(path).substr(0, hash);
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) return {path, 0};
  std::string_view head = rest.substr(0, q), query = rest.substr(q + 1);

  // The map keeps every value of a repeated key in order and rebuilds the query with its keys
  // sorted: "/ws?b=2&ed=1024&a=1" becomes "/ws?a=1&b=2".
  std::map<std::string, std::vector<std::string>> values;  // sorted, as Go encodes them
  std::size_t start = 0;
  // The <= also visits a trailing empty piece after the last "&". Moving start past the end is
  // what stops the loop once no "&" remains.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    // Empty pieces (from "&&" or a trailing "&") and any piece holding ";" are left out of the
    // rebuilt query.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    // A piece without "=" is a key with an empty value. A piece whose key or value fails to
    // unescape is dropped.
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  auto ed = values.find("ed");
  // Only the first "ed" value counts; any later ones are erased together with it below.
  if (ed == values.end() || ed->second.empty()) return {path, 0};
  const std::string& text = ed->second.front();
  std::int64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  // The value must be a whole positive decimal. "2048" gives 2048, while "", "2048x", "0" and "-5"
  // all leave the path unchanged and report 0.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || size <= 0) {
    return {path, 0};
  }
  values.erase(ed);
  std::string encoded;
  for (const auto& [k, vs] : values) {
    for (const std::string& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += queryEscape(k) + "=" + queryEscape(v);
    }
  }
  std::string out(head);
  // When "ed" was the only parameter, no "?" is written: "/ws?ed=2048" becomes "/ws".
  if (!encoded.empty()) out += "?" + encoded;
  return {out + fragment, size};
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

// Picks the transport writer from the normalised network name. QUIC and the Hysteria transport are
// refused first, each with its own message. The per-protocol table is checked next, so the
// branches below see only combinations it allows. Writers that cannot fail get an empty status
// here, while tcp and xhttp return their own.
tev::Status Converter::applyTransport(const MapPtr& p, const xray::StreamSettings* s,
                                      std::string_view protocol) {
  std::string network = xray::NetworkName(s);
  if (network == "quic") return Fail("mihomo has no QUIC transport for the V2Ray-family protocols");
  if (network == "hysteria") {
    return Fail(Errorf(
        "the Xray Hysteria transport carries %s inside a Hysteria tunnel, which mihomo cannot "
        "express; use a standalone hysteria2 outbound instead",
        protocol));
  }
  if (!allowed(protocol, network)) {
    return Fail(Errorf("mihomo does not support the %s transport for %s", network, protocol));
  }
  if (network == "tcp") return applyTCP(p, s, protocol);
  if (network == "ws") {
    applyWebsocket(p, s, false);
    return {};
  }
  if (network == "httpupgrade") {
    applyWebsocket(p, s, true);
    return {};
  }
  if (network == "h2") {
    applyH2(p, s);
    return {};
  }
  if (network == "grpc") {
    applyGRPC(p, s);
    return {};
  }
  if (network == "kcp") {
    applyKCP(p, s);
    return {};
  }
  if (network == "xhttp") return applyXHTTP(p, s);
  return Fail(Errorf("unsupported transport %q", network));
}

tev::Status Converter::applyTCP(const MapPtr& p, const xray::StreamSettings* s,
                                std::string_view protocol) {
  // With no raw settings, no header, or a header type that is empty or "none" in any case, this
  // function sets nothing on the proxy.
  const xray::TCPConfig* tcp = xray::TCP(s);
  if (tcp == nullptr || !tcp->header) return {};
  std::string type = Lower(tcp->header->type);
  if (type.empty() || type == "none") return {};
  // Only the HTTP masquerade is translated; any other header type fails the conversion instead of
  // being dropped.
  if (type != "http") return Fail(Errorf("unsupported raw header type %q", type));
  if (protocol == "trojan") {
    return Fail("mihomo does not support the HTTP masquerade over raw TCP for trojan");
  }
  // Network "http" replaces plain TCP with the masqueraded form, which trojan was refused just
  // above.
  p->Set("network", "http");
  MapPtr opts = NewMap();
  const xray::TCPRequestHeader* req = tcp->header->request.get();
  if (req) opts->SetStr("method", Trim(req->method));
  // mihomo's VLESS sends no request at all without a path; Xray's default is "/".
  FlowSeq path = req ? FlowOf(req->path) : FlowSeq();
  // Applies both when there is no request block and when the request has an empty path list,
  // giving ["/"].
  if (path.items.empty()) path = FlowSeq{"/"};
  opts->Set("path", path);
  if (req) {
    MapPtr headers = NewMap();
    // Each header keeps its whole list of values as a flow list.
    for (const auto& [name, values] : req->headers) headers->Set(name, FlowOf(values));
    opts->Set("headers", headers);
  }
  p->Set("http-opts", opts);
  return {};
}

// Writes ws-opts for both WebSocket and HTTP upgrade (upgrade true). The two differ only in where
// settings are read from and in the v2ray-http-upgrade flag. Early data comes from an "ed"
// parameter in the path when it has one, otherwise from maxEarlyData, which only WebSocket
// settings carry.
void Converter::applyWebsocket(const MapPtr& p, const xray::StreamSettings* s, bool upgrade) {
  p->Set("network", "ws");
  std::string path, host, headerName;
  const xray::StringMap* headers = nullptr;
  std::int64_t maxEarlyData = 0;
  if (upgrade) {
    // With upgrade set, only httpupgradeSettings is read, and wsSettings is ignored even when
    // present.
    if (s && s->httpupgradeSettings) {
      const xray::HTTPUpgradeConfig& h = *s->httpupgradeSettings;
      path = Trim(h.path);
      host = Trim(h.host);
      headers = &h.headers;
    }
  } else if (const xray::WSConfig* w = xray::WS(s)) {
    path = Trim(w->path);
    host = Trim(w->host);
    headers = &w->headers;
    maxEarlyData = w->maxEarlyData;
    headerName = Trim(w->earlyDataHeaderName);
    if (w->useBrowserForwarding) {
      warn("wsSettings.useBrowserForwarding has no mihomo equivalent and was dropped");
    }
  }
  // Runs for both kinds, so an "ed=" in an HTTP upgrade path is also stripped and turned into
  // early data.
  auto [cleanPath, earlyData] = splitEarlyData(path);

  MapPtr opts = NewMap()->SetStr("path", cleanPath);
  MapPtr hs = NewMap();
  if (headers) {
    for (const auto& [name, value] : *headers) {
      std::string v = Trim(value);
      // A "Host" entry in headers, matched in any case, is only a fallback for the host field and
      // is never copied as an ordinary header. When both are set, the explicit host wins.
      if (EqualFoldASCII(name, "host")) {
        if (host.empty()) host = v;
        continue;
      }
      hs->SetStr(name, v);
    }
  }
  // Written after the other headers under the spelling "Host".
  hs->SetStr("Host", host);
  opts->Set("headers", hs);
  // The path's value takes precedence. Path "/ws?ed=2048" with maxEarlyData 4096 gives 2048, while
  // a plain path with maxEarlyData 4096 gives 4096.
  std::int64_t size = earlyData > 0 ? earlyData : maxEarlyData;
  if (size > 0) {
    opts->Set("max-early-data", size);
    // Without a configured name, early data travels in the Sec-WebSocket-Protocol header.
    opts->Set("early-data-header-name",
              headerName.empty() ? std::string("Sec-WebSocket-Protocol") : headerName);
  }
  if (upgrade) opts->Set("v2ray-http-upgrade", true);
  p->Set("ws-opts", opts);
}

void Converter::applyH2(const MapPtr& p, const xray::StreamSettings* s) {
  p->Set("network", "h2");
  MapPtr opts = NewMap();
  if (s && s->httpSettings) {
    const xray::HTTPConfig& h = *s->httpSettings;
    opts->Set("host", FlowOf(h.host));
    opts->SetStr("path", Trim(h.path));
    // PUT in any case passes silently. Any other non-empty method produces a warning and is
    // dropped.
    if (std::string m = Trim(h.method); !m.empty() && ToLowerASCII(m) != "put") {
      warn(Sprintf("httpSettings.method %q is not configurable in mihomo's h2-opts and was dropped",
                   m));
    }
    if (!h.headers.empty()) {
      warn("httpSettings.headers has no mihomo equivalent for the h2 transport and was dropped");
    }
  }
  // Tests opts rather than h.host, so this also runs when there are no httpSettings at all.
  if (!opts->Has("host")) {
    // Without a host mihomo sends "www.example.com"; Xray sends the server's
    // name.
    const std::string* sni = stringAt(p, "servername");
    // The fallback order is servername, then sni, then server. The first key that holds a string
    // is used even when that string is empty, and in that case no host is added. These keys must
    // already be on p before this call.
    if (sni == nullptr) sni = stringAt(p, "sni");
    if (sni == nullptr) sni = stringAt(p, "server");
    if (sni != nullptr && !sni->empty()) {
      MapPtr withHost = NewMap()->Set("host", FlowSeq{*sni});
      // Rebuilds the map so that host becomes its first key, with the other entries copied after
      // it in their order.
      for (std::size_t i = 0; i < opts->Len(); ++i) withHost->Set(opts->KeyAt(i), opts->ValueAt(i));
      opts = withHost;
    }
  }
  p->Set("h2-opts", opts);
  // Only warns; the h2 options are written regardless.
  if (xray::SecurityName(s) == "none") {
    warn("the h2 transport without TLS is unusual; mihomo requires TLS for h2");
  }
}

void Converter::applyGRPC(const MapPtr& p, const xray::StreamSettings* s) {
  p->Set("network", "grpc");
  const xray::GRPCConfig* g = xray::GRPC(s);
  // Without gRPC settings, only network is set and no grpc-opts are written.
  if (g == nullptr) return;
  p->Set("grpc-opts", NewMap()
                          ->SetStr("grpc-service-name", Trim(g->serviceName))
                          ->SetStr("grpc-user-agent", Trim(g->user_agent)));
  if (g->multiMode) {
    warn("grpcSettings.multiMode has no mihomo equivalent; the node will use single mode");
  }
  if (!IsBlank(g->authority)) {
    warn("grpcSettings.authority has no mihomo equivalent and was dropped");
  }
}

void Converter::applyKCP(const MapPtr& p, const xray::StreamSettings* s) {
  // mihomo names the transport "mkcp"; "kcp" would silently be raw TCP.
  p->Set("network", "mkcp");
  // Without kcpSettings, only network is set and no mkcp-opts are written.
  if (s == nullptr || !s->kcpSettings) return;
  const xray::KCPConfig& k = *s->kcpSettings;
  MapPtr opts = NewMap()
                    ->SetInt("mtu", k.mtu)
                    ->SetInt("tti", k.tti)
                    ->SetInt("uplink-capacity", k.uplinkCapacity)
                    ->SetInt("downlink-capacity", k.downlinkCapacity)
                    ->SetBoolTrue("congestion", k.congestion)
                    ->SetStr("seed", Trim(k.seed));
  // The header type is lowercased, and "none" is left out. Any other value, an empty one included,
  // is passed on as the header.
  if (k.header) {
    std::string h = Lower(k.header->type);
    if (h != "none") opts->SetStr("header", h);
  }
  p->Set("mkcp-opts", opts);
  // Either buffer size being non-zero triggers the warning; both sizes are dropped in every case.
  if (k.readBufferSize != 0 || k.writeBufferSize != 0) {
    warn("kcpSettings read/write buffer sizes use different units in mihomo and were dropped");
  }
}

// Reads whether p already has a "tls" key and passes that on as uplinkTLS. TLS therefore has to be
// applied to p before this call for the download leg to get its explicit "tls: false".
tev::Status Converter::applyXHTTP(const MapPtr& p, const xray::StreamSettings* s) {
  p->Set("network", "xhttp");
  std::optional<xray::XHTTPConfig> x = xray::XHTTP(s);
  // Missing settings still produce xhttp-opts, holding only mode "auto".
  if (!x) {
    p->Set("xhttp-opts", NewMap()->Set("mode", "auto"));
    return {};
  }
  auto opts = buildXHTTPOpts(*x, true, p->Has("tls"));
  if (!opts) return Fail(opts.error());
  p->Set("xhttp-opts", *opts);
  return {};
}

// Builds the xhttp options map and fails on the first enumerated value outside its set.
// withDownload is true only for the top-level call, so the nested call for downloadSettings never
// builds another download map. uplinkTLS matters only to that nested download leg.
tev::Result<MapPtr> Converter::buildXHTTPOpts(const xray::XHTTPConfig& x, bool withDownload,
                                              bool uplinkTLS) {
  MapPtr o = NewMap()->SetStr("path", Trim(x.path))->SetStr("host", Trim(x.host));
  std::string mode = Lower(x.mode);
  // Mode is lowercased first, so "Packet-Up" is accepted as "packet-up". The placement and method
  // values below are compared case-sensitively after trimming.
  if (mode.empty()) mode = "auto";
  if (!oneOf(mode, {"auto", "packet-up", "stream-up", "stream-one"})) {
    return Fail(Errorf("unsupported xhttp mode %q", mode));
  }
  o->Set("mode", mode);
  MapPtr headers = NewMap();
  for (const auto& [name, value] : x.headers) {
    std::string v = Trim(value);
    // As with WebSocket, a Host header fills host only when o holds no host yet, and it is never
    // kept among the ordinary headers.
    if (EqualFoldASCII(name, "host")) {
      if (!o->Has("host")) o->SetStr("host", v);
      continue;
    }
    headers->SetStr(name, v);
  }
  o->Set("headers", headers);
  o->SetBoolTrue("no-grpc-header", x.noGRPCHeader.value_or(false));
  o->SetStr("x-padding-bytes", x.xPaddingBytes.String());
  o->SetBoolTrue("x-padding-obfs-mode", x.xPaddingObfsMode);
  o->SetStr("x-padding-key", Trim(x.xPaddingKey));
  o->SetStr("x-padding-header", Trim(x.xPaddingHeader));

  std::string placement = Trim(x.xPaddingPlacement);
  if (!placement.empty() && !oneOf(placement, {"cookie", "header", "query", "queryInHeader"})) {
    return Fail(Errorf("unsupported xPaddingPlacement %q", placement));
  }
  o->SetStr("x-padding-placement", placement);
  std::string method = Trim(x.xPaddingMethod);
  if (!method.empty() && !oneOf(method, {"repeat-x", "tokenish"})) {
    return Fail(Errorf("unsupported xPaddingMethod %q", method));
  }
  o->SetStr("x-padding-method", method);
  std::string uplink;
  // Uppercases ASCII letters by hand, so "get" becomes "GET" for the check below.
  for (char c : Trim(x.uplinkHTTPMethod)) {
    uplink += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // GET is accepted only when mode is exactly packet-up; in auto mode it fails.
  if (uplink == "GET" && mode != "packet-up") {
    return Fail("uplinkHTTPMethod GET is only valid in packet-up mode");
  }
  o->SetStr("uplink-http-method", uplink);
  std::string session = Trim(x.sessionIDPlacement);
  if (!session.empty() && !oneOf(session, {"path", "cookie", "header", "query"})) {
    return Fail(Errorf("unsupported sessionIDPlacement %q", session));
  }
  o->SetStr("session-placement", session);
  o->SetStr("session-key", Trim(x.sessionIDKey));
  o->SetStr("session-table", Trim(x.sessionIDTable));
  o->SetStr("session-length", x.sessionIDLength.String());
  std::string seq = Trim(x.seqPlacement);
  if (!seq.empty() && !oneOf(seq, {"path", "cookie", "header", "query"})) {
    return Fail(Errorf("unsupported seqPlacement %q", seq));
  }
  o->SetStr("seq-placement", seq);
  o->SetStr("seq-key", Trim(x.seqKey));
  std::string data = Trim(x.uplinkDataPlacement);
  if (!data.empty() && !oneOf(data, {"auto", "body", "cookie", "header"})) {
    return Fail(Errorf("unsupported uplinkDataPlacement %q", data));
  }
  // Cookie and header placement of uplink data also require packet-up, while "auto", "body" and an
  // empty value are allowed in every mode.
  if ((data == "cookie" || data == "header") && mode != "packet-up") {
    return Fail(Errorf("uplinkDataPlacement %q is only valid in packet-up mode", data));
  }
  o->SetStr("uplink-data-placement", data);
  o->SetStr("uplink-data-key", Trim(x.uplinkDataKey));
  o->SetStr("uplink-chunk-size", x.uplinkChunkSize.String());
  o->SetStr("sc-max-each-post-bytes", x.scMaxEachPostBytes.String());
  o->SetStr("sc-min-posts-interval-ms", x.scMinPostsIntervalMs.String());

  if (x.noSSEHeader.value_or(false)) {
    warn("xhttp noSSEHeader has no mihomo equivalent and was dropped");
  }
  if (x.scMaxBufferedPosts != 0) {
    warn("xhttp scMaxBufferedPosts is a server-side option and was dropped");
  }
  if (x.scStreamUpServerSecs.set) {
    warn("xhttp scStreamUpServerSecs is a server-side option and was dropped");
  }

  // reuse-settings is written only when at least one xmux range is set or hKeepAlivePeriod is
  // non-zero. An xmux holding only unset ranges and a zero period counts as absent.
  if (!xray::IsZero(x.xmux.get())) {
    const xray::XmuxConfig& m = *x.xmux;
    o->Set("reuse-settings", NewMap()
                                 ->SetStr("max-concurrency", m.maxConcurrency.String())
                                 ->SetStr("max-connections", m.maxConnections.String())
                                 ->SetStr("c-max-reuse-times", m.cMaxReuseTimes.String())
                                 ->SetStr("h-max-request-times", m.hMaxRequestTimes.String())
                                 ->SetStr("h-max-reusable-secs", m.hMaxReusableSecs.String())
                                 ->SetInt("h-keep-alive-period", m.hKeepAlivePeriod));
    // cMaxLifetimeMs has no slot in reuse-settings, so it only produces this warning.
    if (m.cMaxLifetimeMs.set) warn("xmux cMaxLifetimeMs has no mihomo equivalent and was dropped");
  }

  if (withDownload && x.downloadSettings) {
    auto d = buildXHTTPDownload(*x.downloadSettings, uplinkTLS);
    // Wraps the nested error with a "downloadSettings: " prefix, so the message names the failing
    // leg.
    if (!d) return Fail(Errorf("downloadSettings: %w", d.error()));
    o->Set("download-settings", *d);
  }
  return o;
}

// Builds the download-settings map from a stream config: address and port, the xhttp path, host,
// headers and reuse settings, and TLS or Reality. The nested xhttp options are fully validated, so
// a bad mode or placement there fails the whole conversion. Only the four copied keys reach the
// output.
tev::Result<MapPtr> Converter::buildXHTTPDownload(const xray::StreamConfig& d, bool uplinkTLS) {
  MapPtr o = NewMap()->SetStr("server", Unbracket(TrimSpace(d.address)));
  // A port of zero or below is left out of the map.
  if (d.port > 0) o->Set("port", d.port);
  std::string network = xray::NetworkName(&d);
  // Only warns; the leg is still written with xhttp keys.
  if (network != "xhttp" && network != "tcp") {
    warn(Sprintf("downloadSettings uses the %s transport, which mihomo only supports as xhttp here",
                 network));
  }
  if (std::optional<xray::XHTTPConfig> x = xray::XHTTP(&d)) {
    // Passing withDownload false stops recursion into a downloadSettings nested inside this leg.
    auto inner = buildXHTTPOpts(*x, false, false);
    if (!inner) return Fail(inner.error());
    for (std::string_view key : {"path", "host", "headers", "reuse-settings"}) {
      if (const yamlx::Value* v = (*inner)->Get(key)) o->Set(key, *v);
    }
  }
  auto fingerprint = [&](std::string_view text) {
    // Only fingerprints that KnownFingerprint recognises are written; unknown ones are dropped
    // without a warning.
    if (auto known = KnownFingerprint(Lower(text))) o->Set("client-fingerprint", *known);
  };
  std::string security = xray::SecurityName(&d);
  if (security == "tls") {
    o->Set("tls", true);
    if (const xray::TLSConfig* t = xray::TLS(&d)) {
      o->SetStr("servername", Trim(t->serverName));
      o->Set("alpn", FlowOf(t->alpn));
      // The converter-wide SkipCertVerify option turns this on even when the leg itself does not
      // allow insecure certificates.
      o->SetBoolTrue("skip-cert-verify", t->allowInsecure || opt_.SkipCertVerify);
      fingerprint(t->fingerprint);
    }
  } else if (security == "reality") {
    // Reality also sets tls true. Its servername comes from serverName, or from the first of
    // serverNames.
    o->Set("tls", true);
    if (const xray::RealityConfig* r = d.realitySettings.get()) {
      o->SetStr("servername", xray::SNI(*r));
      auto realityOpts = RealityOpts(*r);
      // An error in the Reality options fails this leg, and through buildXHTTPOpts the whole
      // transport.
      if (!realityOpts) return Fail(realityOpts.error());
      o->Set("reality-opts", *realityOpts);
      fingerprint(r->fingerprint);
    }
  } else if (uplinkTLS) {
    // Unset download items inherit the uplink's: a plain download leg under
    // a TLS uplink has to say so.
    o->Set("tls", false);
  }
  return o;
}

}  // namespace tev::convert::detail
