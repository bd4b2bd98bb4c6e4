// The per-protocol converters: each turns one outbound into one
// proxy per server endpoint, or fails and so skips the whole outbound.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "core/xrayconv/convert/internal.h"

namespace tev::convert::detail {

namespace {

// Settings that are empty, only whitespace, or the literal "null" fail before decoding. A decoding
// error is wrapped with a "parsing settings:" prefix.
template <class T>
tev::Result<T> decodeSettings(const xray::Outbound& o) {
  std::string_view t = TrimSpace(o.settings);
  if (t.empty() || t == "null") return Fail("the outbound has no settings");
  auto r = xray::Decode<T>(t);
  if (!r) return Fail(Errorf("parsing settings: %w", r.error()));
  return r;
}

// The whole text must be a signed decimal integer that fits in int64. "", " 5", "+5", "12a" and
// overflowing values all give nothing.
std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Empty pieces are kept. "a--b" split on '-' gives ["a","","b"], and "" gives [""], so the result
// always has at least one element.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Removes one trailing "-udp443". Example: "xtls-rprx-vision-udp443" becomes "xtls-rprx-vision".
// Other flows are returned untouched.
std::string withoutUDP443(std::string flow) {
  constexpr std::string_view kSuffix = "-udp443";
  if (flow.ends_with(kSuffix)) flow.resize(flow.size() - kSuffix.size());
  return flow;
}

// ---- VLESS encryption -------------------------------------------------------------

tev::Status validatePadding(const std::vector<std::string>& params) {
  // Each parameter needs at least three dash-separated pieces, none of them empty, and the first
  // three must be non-negative integers; extra pieces are ignored. Only even-indexed parameters
  // (0, 2, 4…) add max(b, c) to the total. Example: ["100-35-40","10-0-0","5-50-20"] gives a total
  // of 40 + 50 = 90.
  std::int64_t total = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string& param = params[i];
    std::vector<std::string> parts = split(param, '-');
    bool shaped = parts.size() >= 3 && std::none_of(parts.begin(), parts.end(),
                                                    [](const std::string& p) { return p.empty(); });
    if (!shaped) return Fail(Errorf("padding parameter %q must have the form a-b-c", param));
    std::int64_t v[3];
    for (int k = 0; k < 3; ++k) {
      auto n = parseInt(parts[k]);
      if (!n || *n < 0) return Fail(Errorf("padding parameter %q is not numeric", param));
      v[k] = *n;
    }
    if (i == 0 && (v[0] < 100 || v[1] < 35 || v[2] < 35)) {
      return Fail(Errorf("the first padding parameter %q must be at least 100-35-35", param));
    }
    if (i % 2 == 0) {
      total += std::max(v[1], v[2]);
      if (total > 65553) return Fail("the total padding length must not exceed 65553");
    }
  }
  return {};
}

// Empty text or "none" gives an empty string. Otherwise the text must have at least four
// dot-separated fields: the scheme, the mode, then 0rtt or 1rtt. Every later field shorter than 20
// characters is treated as a padding parameter. Every longer field is a key that must decode as
// unpadded URL-safe base64 to 32 or 1184 bytes. At least one key is required. On success the
// trimmed text is returned unchanged.
tev::Result<std::string> vlessEncryption(std::string_view text) {
  std::string enc = Trim(text);
  if (enc.empty() || enc == "none") return std::string();
  std::vector<std::string> parts = split(enc, '.');
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") {
    return Fail(
        Errorf("unsupported vless encryption %q: mihomo only implements mlkem768x25519plus", enc));
  }
  if (parts[1] != "native" && parts[1] != "xorpub" && parts[1] != "random") {
    return Fail(Errorf("invalid vless encryption %q: mode must be native, xorpub or random", enc));
  }
  if (parts[2] != "0rtt" && parts[2] != "1rtt") {
    return Fail(Errorf(
        "invalid vless encryption %q: the client field takes 1rtt or 0rtt, not %q (a value like "
        "\"600s\" belongs in the server's decryption field)",
        enc, parts[2]));
  }
  bool key = false;
  std::vector<std::string> padding;
  for (std::size_t i = 3; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.size() < 20) {
      padding.push_back(part);
      continue;
    }
    // Errors show only the first 16 characters of a key, never the whole key.
    std::string shown = part.substr(0, 16) + "...";
    auto bytes = DecodeBase64(part, 3);
    if (!bytes) {
      return Fail(Errorf("invalid vless encryption %q: key %q is not raw-URL base64", enc, shown));
    }
    if (bytes->size() != 32 && bytes->size() != 1184) {
      return Fail(
          Errorf("invalid vless encryption %q: key %q decodes to %d bytes, expected 32 or "
                 "1184",
                 enc, shown, bytes->size()));
    }
    key = true;
  }
  if (!key) return Fail(Errorf("invalid vless encryption %q: no server key found", enc));
  if (tev::Status st = validatePadding(padding); !st) {
    return Fail(Errorf("invalid vless encryption %q: %w", enc, st.error()));
  }
  return enc;
}

// ---- WireGuard ---------------------------------------------------------------------

// A WireGuard key as mihomo reads it: standard base64 of 32 bytes. Xray also
// takes 64 hexadecimal digits and either base64 alphabet.
std::optional<std::string> wireGuardKey(std::string_view text) {
  // A 64-character text is tried as hex first. If it is not hex, it falls through to base64, where
  // any of the four alphabets may be used but the result must be exactly 32 bytes. The output is
  // always standard padded base64.
  std::string t = Trim(text);
  if (t.size() == 64) {
    if (auto bytes = DecodeHex(t)) return EncodeBase64(*bytes, 0);
  }
  if (auto bytes = DecodeAnyBase64(t); bytes && bytes->size() == 32) return EncodeBase64(*bytes, 0);
  return std::nullopt;
}

// Accepts a JSON array of integers, each reduced to its low byte (256 becomes 0, -1 becomes 255),
// or a JSON string decoded as base64. Invalid JSON, a non-integer element or any other JSON type
// gives nothing. An empty array gives an empty vector. The unsigned check comes first so that
// values above the int64 range are read without a signed conversion.
std::optional<std::vector<int>> reservedBytes(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  std::vector<int> out;
  if (j.is_array()) {
    for (const auto& item : j) {
      if (item.is_number_unsigned()) {
        out.push_back(static_cast<int>(item.get<std::uint64_t>() & 0xFF));
      } else if (item.is_number_integer()) {
        out.push_back(
            static_cast<int>(static_cast<std::uint64_t>(item.get<std::int64_t>()) & 0xFF));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }
  if (j.is_string()) {
    auto bytes = DecodeAnyBase64(j.get<std::string>());
    if (!bytes) return std::nullopt;
    for (unsigned char b : *bytes) out.push_back(b);
    return out;
  }
  return std::nullopt;
}

// ---- Hysteria ------------------------------------------------------------------------

struct HyEndpoint {
  std::string address;
  // A port of 0 means none was given. The caller then falls back to the ports list.
  std::int64_t port = 0;
  std::string ports, password, up, down;
};

// A positive count becomes "<n> Mbps", so 100 gives "100 Mbps". Zero or a negative count gives "",
// which FirstNonBlank skips.
std::string mbps(std::int64_t n) { return n > 0 ? Sprintf("%d Mbps", n) : std::string(); }

// The outbound-level password and rates act as defaults, and each server's own values take
// precedence over them. For rates the precedence is text field, then bandwidth object, then
// numeric Mbps. Null servers are skipped. With no servers, the top-level fields make one endpoint.
// If that endpoint's port is 0, its address is split as host:port. When the split fails, the
// address is kept and the port stays 0.
std::vector<HyEndpoint> hysteriaEndpoints(const xray::HysteriaSettings& h) {
  std::string password = FirstNonBlank({h.password, h.auth, h.auth_str, h.authStr});
  std::string up = FirstNonBlank(
      {h.up, h.bandwidth ? std::string_view(h.bandwidth->up) : std::string_view(), mbps(h.upMbps)});
  std::string down =
      FirstNonBlank({h.down, h.bandwidth ? std::string_view(h.bandwidth->down) : std::string_view(),
                     mbps(h.downMbps)});
  std::vector<HyEndpoint> out;
  for (const auto& s : h.servers) {
    if (!s) continue;
    out.push_back({FirstNonBlank({s->address, s->server}), s->port, Trim(s->ports),
                   FirstNonBlank({s->password, s->auth, s->auth_str, password}),
                   FirstNonBlank({s->up, mbps(s->upMbps), up}),
                   FirstNonBlank({s->down, mbps(s->downMbps), down})});
  }
  if (out.empty()) {
    HyEndpoint e{FirstNonBlank({h.address, h.server}), h.port, Trim(h.ports), password, up, down};
    if (e.port == 0) {
      if (auto hp = SplitEndpoint(e.address)) {
        e.address = hp->first;
        e.port = hp->second;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The first port of a ports list ("20000-30000,443" -> 20000); 0 when none.
std::int64_t firstPort(std::string_view ports) {
  // Only the first non-empty item is examined. If its leading number is unparsable or outside
  // 1–65535, the result is 0 without looking at later items. Example: " ,70000-80000,443" gives 0.
  for (const std::string& item : split(ports, ',')) {
    std::string t = Trim(item);
    if (t.empty()) continue;
    std::string_view head = std::string_view(t).substr(0, t.find('-'));
    auto n = parseInt(TrimSpace(head));
    return n && *n >= 1 && *n <= 65535 ? *n : 0;
  }
  return 0;
}

bool knownShadowsocksCipher(std::string_view c) {
  // Matching is exact and case-sensitive, so callers must lower-case and map aliases first.
  static const std::set<std::string_view> kCiphers = {
      "none",
      "aes-128-ctr",
      "aes-192-ctr",
      "aes-256-ctr",
      "aes-128-cfb",
      "aes-192-cfb",
      "aes-256-cfb",
      "aes-128-gcm",
      "aes-192-gcm",
      "aes-256-gcm",
      "aes-128-ccm",
      "aes-192-ccm",
      "aes-256-ccm",
      "aes-128-gcm-siv",
      "aes-256-gcm-siv",
      "chacha20-ietf",
      "chacha20",
      "xchacha20",
      "chacha20-ietf-poly1305",
      "xchacha20-ietf-poly1305",
      "chacha8-ietf-poly1305",
      "xchacha8-ietf-poly1305",
      "2022-blake3-aes-128-gcm",
      "2022-blake3-aes-256-gcm",
      "2022-blake3-chacha20-poly1305",
      "lea-128-gcm",
      "lea-192-gcm",
      "lea-256-gcm",
      "rabbit128-poly1305",
      "aegis-128l",
      "aegis-256",
      "aez-384",
      "deoxys-ii-256-128",
      "rc4-md5",
  };
  return kCiphers.contains(c);
}

}  // namespace

// ---- dispatch --------------------------------------------------------------------------

Proxies Converter::convertOutbound(const xray::Outbound& o, std::string_view protocol,
                                   std::string_view label) {
  // Protocol names are matched exactly, with the listed aliases. VLITE and MTProto get their own
  // messages; any other name fails as unsupported.
  if (protocol == "vless") return vless(o, label);
  if (protocol == "vmess") return vmess(o, label);
  if (protocol == "trojan") return trojan(o, label);
  if (protocol == "shadowsocks" || protocol == "ss") return shadowsocks(o, label);
  if (protocol == "socks" || protocol == "socks5") return socks(o, label);
  if (protocol == "http" || protocol == "https") return http(o, label);
  if (protocol == "wireguard") return wireguard(o, label);
  if (protocol == "hysteria" || protocol == "hy") return hysteria(o, label, false);
  if (protocol == "hysteria2" || protocol == "hy2") return hysteria(o, label, true);
  if (protocol == "tuic") return tuic(o, label);
  if (protocol == "vlite") return Fail("the VLITE protocol has no mihomo equivalent");
  if (protocol == "mtproto") return Fail("the MTProto protocol has no mihomo equivalent");
  return Fail(Errorf("unsupported protocol %q", protocol));
}

// ---- VLESS, VMess, Trojan ------------------------------------------------------------------

Proxies Converter::vless(const xray::Outbound& o, std::string_view label) {
  // Every endpoint is built in the order base, uuid, flow, encryption, UDP, mux, TLS, transport,
  // dialer. The first failing endpoint fails the whole outbound, and proxies already built for it
  // are discarded.
  auto s = decodeSettings<xray::VLESSSettings>(o);
  if (!s) return Fail(s.error());
  std::vector<xray::VLESSEndpoint> endpoints = xray::Endpoints(*s);
  if (endpoints.empty()) return Fail("the vless outbound has no server");
  if (!IsBlank(s->seed)) warn("vless \"seed\" has no mihomo equivalent and was dropped");
  const xray::StreamSettings* stream = o.streamSettings.get();
  std::vector<MapPtr> out;
  for (const xray::VLESSEndpoint& e : endpoints) {
    auto p = base(name(label, o.tag, "vless", e.address, e.port), "vless", e.address, e.port);
    if (!p) return Fail(p.error());
    std::string id = Trim(e.id);
    if (id.empty()) return Fail("the vless outbound has no user id");
    (*p)->Set("uuid", id);
    std::string given = Trim(e.flow);
    // "none" means no flow, and the -udp443 suffix is stripped before the check. Example:
    // "xtls-rprx-vision-udp443" is accepted as "xtls-rprx-vision". Any other flow fails, and the
    // error quotes the text as given.
    std::string flow = given == "none" ? std::string() : withoutUDP443(given);
    if (!flow.empty() && flow != "xtls-rprx-vision") {
      return Fail(Errorf("mihomo only supports the xtls-rprx-vision flow, not %q", given));
    }
    (*p)->SetStr("flow", flow);
    auto enc = vlessEncryption(e.encryption);
    if (!enc) return Fail(enc.error());
    (*p)->SetStr("encryption", *enc);
    udpFlag(*p);
    applyMux(*p, o, true);
    // VLESS and VMess write the server name under "servername" and set tls explicitly. Trojan
    // below uses "sni" without an explicit tls key.
    if (tev::Status st = applyTLS(*p, stream, {"servername", true}); !st) return Fail(st.error());
    if (tev::Status st = applyTransport(*p, stream, "vless"); !st) return Fail(st.error());
    applyDialer(*p, o);
    out.push_back(*p);
  }
  return out;
}

Proxies Converter::vmess(const xray::Outbound& o, std::string_view label) {
  auto s = decodeSettings<xray::VMessSettings>(o);
  if (!s) return Fail(s.error());
  std::vector<xray::VMessEndpoint> endpoints = xray::Endpoints(*s);
  if (endpoints.empty()) return Fail("the vmess outbound has no server");
  const xray::StreamSettings* stream = o.streamSettings.get();
  std::vector<MapPtr> out;
  for (const xray::VMessEndpoint& e : endpoints) {
    auto p = base(name(label, o.tag, "vmess", e.address, e.port), "vmess", e.address, e.port);
    if (!p) return Fail(p.error());
    std::string id = Trim(e.id);
    if (id.empty()) return Fail("the vmess outbound has no user id");
    (*p)->Set("uuid", id);
    (*p)->Set("alterId", e.alterId);
    // The four recognised security values pass through lower-cased. Anything else, including empty
    // and "auto", becomes "auto".
    std::string security = Lower(e.security);
    bool plain = security == "none" || security == "zero" || security == "aes-128-gcm" ||
                 security == "chacha20-poly1305";
    (*p)->Set("cipher", plain ? security : std::string("auto"));
    (*p)->SetBoolTrue("authenticated-length",
                      e.experiments.find("AuthenticatedLength") != std::string::npos);
    if (e.experiments.find("NoTerminationSignal") != std::string::npos) {
      warn("the vmess NoTerminationSignal experiment has no mihomo equivalent and was dropped");
    }
    udpFlag(*p);
    applyMux(*p, o, true);
    if (tev::Status st = applyTLS(*p, stream, {"servername", true}); !st) return Fail(st.error());
    if (tev::Status st = applyTransport(*p, stream, "vmess"); !st) return Fail(st.error());
    applyDialer(*p, o);
    out.push_back(*p);
  }
  return out;
}

Proxies Converter::trojan(const xray::Outbound& o, std::string_view label) {
  auto s = decodeSettings<xray::TrojanSettings>(o);
  if (!s) return Fail(s.error());
  std::vector<xray::TrojanServer> servers = xray::Endpoints(*s);
  if (servers.empty()) return Fail("the trojan outbound has no server");
  const xray::StreamSettings* stream = o.streamSettings.get();
  std::vector<MapPtr> out;
  for (const xray::TrojanServer& e : servers) {
    auto p = base(name(label, o.tag, "trojan", e.address, e.port), "trojan", e.address, e.port);
    if (!p) return Fail(p.error());
    std::string password = Trim(e.password);
    if (password.empty()) return Fail("the trojan outbound has no password");
    (*p)->Set("password", password);
    // Unlike VLESS, an unusable Trojan flow only warns and is dropped. An empty flow or "none" is
    // dropped silently.
    std::string flow = withoutUDP443(Trim(e.flow));
    if (!flow.empty() && flow != "none") {
      warn(Sprintf("trojan flow %q has no mihomo equivalent and was dropped", Trim(e.flow)));
    }
    udpFlag(*p);
    applyMux(*p, o, false);
    if (tev::Status st = applyTLS(*p, stream, {"sni", false}); !st) return Fail(st.error());
    if (tev::Status st = applyTransport(*p, stream, "trojan"); !st) return Fail(st.error());
    applyDialer(*p, o);
    out.push_back(*p);
  }
  return out;
}

// ---- Shadowsocks, SOCKS, HTTP ------------------------------------------------------------------

Proxies Converter::shadowsocks(const xray::Outbound& o, std::string_view label) {
  auto s = decodeSettings<xray::ShadowsocksSettings>(o);
  if (!s) return Fail(s.error());
  std::vector<xray::ShadowsocksServer> servers = xray::Endpoints(*s);
  if (servers.empty()) return Fail("the shadowsocks outbound has no server");
  std::vector<MapPtr> out;
  for (const xray::ShadowsocksServer& e : servers) {
    auto p = base(name(label, o.tag, "ss", e.address, e.port), "ss", e.address, e.port);
    if (!p) return Fail(p.error());
    // The method is lower-cased and aliases are mapped: "plain" becomes none, and the two poly1305
    // names gain their "ietf" forms. An empty method, or one not in the known list, fails.
    std::string method = Lower(e.method);
    if (method == "none" || method == "plain") {
      method = "none";
    } else if (method == "chacha20-poly1305") {
      method = "chacha20-ietf-poly1305";
    } else if (method == "xchacha20-poly1305") {
      method = "xchacha20-ietf-poly1305";
    }
    // mihomo refuses the whole profile over one cipher it does not know.
    if (method.empty() || !knownShadowsocksCipher(method)) {
      return Fail(Errorf("unsupported shadowsocks method %q", Trim(e.method)));
    }
    (*p)->Set("cipher", method);
    (*p)->Set("password", e.password);
    udpFlag(*p);
    // Only versions 1 and 2 are written. Version 0 leaves the version unset without a warning; any
    // other value warns and is dropped.
    if (e.uot) {
      (*p)->Set("udp-over-tcp", true);
      if (e.UoTVersion == 1 || e.UoTVersion == 2) {
        (*p)->Set("udp-over-tcp-version", e.UoTVersion);
      } else if (e.UoTVersion != 0) {
        warn(
            Sprintf("shadowsocks UoTVersion %d is not 1 or 2, which mihomo refuses; it was dropped",
                    e.UoTVersion));
      }
    }
    if (o.streamSettings) {
      // Only the network is checked here. A plain TCP stream, or one with security settings,
      // passes without a warning.
      if (std::string net = xray::NetworkName(o.streamSettings.get()); net != "tcp") {
        warn(Sprintf("shadowsocks ignores streamSettings; the %s transport was dropped", net));
      }
    }
    applyDialer(*p, o);
    out.push_back(*p);
  }
  return out;
}

Proxies Converter::socks(const xray::Outbound& o, std::string_view label) {
  auto s = decodeSettings<xray::ProxyServerSettings>(o);
  if (!s) return Fail(s.error());
  std::vector<xray::ProxyEndpoint> endpoints = xray::Endpoints(*s);
  if (endpoints.empty()) return Fail("the socks outbound has no server");
  const xray::StreamSettings* stream = o.streamSettings.get();
  std::vector<MapPtr> out;
  for (const xray::ProxyEndpoint& e : endpoints) {
    auto p = base(name(label, o.tag, "socks5", e.address, e.port), "socks5", e.address, e.port);
    if (!p) return Fail(p.error());
    (*p)->SetStr("username", e.user)->SetStr("password", e.pass);
    udpFlag(*p);
    // TLS is applied only when the security name is exactly "tls". SOCKS then gets tls and
    // skip-cert-verify but no SNI, unlike HTTP below.
    if (xray::SecurityName(stream) == "tls") {
      const xray::TLSConfig* t = xray::TLS(stream);
      (*p)->Set("tls", true);
      (*p)->SetBoolTrue("skip-cert-verify", (t && t->allowInsecure) || opt_.SkipCertVerify);
    }
    applyDialer(*p, o);
    out.push_back(*p);
  }
  return out;
}

Proxies Converter::http(const xray::Outbound& o, std::string_view label) {
  auto s = decodeSettings<xray::ProxyServerSettings>(o);
  if (!s) return Fail(s.error());
  std::vector<xray::ProxyEndpoint> endpoints = xray::Endpoints(*s);
  if (endpoints.empty()) return Fail("the http outbound has no server");
  const xray::StreamSettings* stream = o.streamSettings.get();
  std::vector<MapPtr> out;
  for (const xray::ProxyEndpoint& e : endpoints) {
    auto p = base(name(label, o.tag, "http", e.address, e.port), "http", e.address, e.port);
    if (!p) return Fail(p.error());
    (*p)->SetStr("username", e.user)->SetStr("password", e.pass);
    if (xray::SecurityName(stream) == "tls") {
      const xray::TLSConfig* t = xray::TLS(stream);
      (*p)->Set("tls", true);
      if (t) (*p)->SetStr("sni", Trim(t->serverName));
      (*p)->SetBoolTrue("skip-cert-verify", (t && t->allowInsecure) || opt_.SkipCertVerify);
    }
    // A headers map is always set, even when the endpoint has no headers. Header values are
    // trimmed.
    MapPtr headers = NewMap();
    for (const auto& [k, v] : e.headers) headers->SetStr(k, Trim(v));
    (*p)->Set("headers", headers);
    applyDialer(*p, o);
    out.push_back(*p);
  }
  return out;
}

// ---- WireGuard --------------------------------------------------------------------------------

Proxies Converter::wireguard(const xray::Outbound& o, std::string_view label) {
  // A WireGuard outbound always yields exactly one proxy. The first non-null peer supplies the
  // server, port, keys, allowed-ips and keepalive; null peers are skipped.
  auto s = decodeSettings<xray::WireGuardSettings>(o);
  if (!s) return Fail(s.error());
  std::vector<const xray::WireGuardPeer*> peers;
  for (const auto& peer : s->peers) {
    if (peer) peers.push_back(peer.get());
  }
  if (peers.empty()) return Fail("the wireguard outbound has no peers");
  if (IsBlank(s->secretKey)) return Fail("the wireguard outbound has no secretKey");
  const xray::WireGuardPeer& first = *peers.front();
  auto hp = SplitEndpoint(first.endpoint);
  if (!hp) return Fail(Errorf("peer endpoint: %w", hp.error()));
  auto p = base(name(label, o.tag, "wireguard", hp->first, hp->second), "wireguard", hp->first,
                hp->second);
  if (!p) return Fail(p.error());

  // mihomo refuses the whole profile over a key it cannot decode.
  auto privateKey = wireGuardKey(s->secretKey);
  if (!privateKey) return Fail("the wireguard secretKey is not a 32-byte key");
  (*p)->Set("private-key", *privateKey);
  // A blank key gives "", because the pre-shared key is optional. A non-blank key that is not a
  // 32-byte key fails with a message naming which key it was.
  auto keyOf = [](std::string_view text, std::string_view what) -> tev::Result<std::string> {
    if (IsBlank(text)) return std::string();
    auto k = wireGuardKey(text);
    if (!k)
      return Fail(Errorf("the wireguard peer's %s %q is not a 32-byte key", what, Trim(text)));
    return *k;
  };
  if (IsBlank(first.publicKey)) return Fail("the wireguard peer has no publicKey");
  auto publicKey = keyOf(first.publicKey, "publicKey");
  if (!publicKey) return Fail(publicKey.error());
  auto preShared = keyOf(first.preSharedKey, "preSharedKey");
  if (!preShared) return Fail(preShared.error());
  (*p)->SetStr("public-key", *publicKey)->SetStr("pre-shared-key", *preShared);

  // Xray's own default when the list is empty; mihomo needs a local address.
  std::vector<std::string> addresses = s->address;
  // An empty list, or a list holding only blanks, gets the default address pair.
  if (std::all_of(addresses.begin(), addresses.end(), [](const auto& a) { return IsBlank(a); })) {
    addresses = {"10.0.0.1", "fd59:7153:2388:b5fd:0000:0000:0000:0001"};
  }
  std::string ip, ipv6;
  for (const std::string& a : addresses) {
    std::string t = Trim(a);
    t = Trim(std::string_view(t).substr(0, t.find('/')));
    if (t.empty()) continue;
    std::string& slot = t.find(':') == std::string::npos ? ip : ipv6;
    if (slot.empty()) slot = t;
  }
  (*p)->SetStr("ip", ip)->SetStr("ipv6", ipv6);
  (*p)->Set("allowed-ips", FlowOf(first.allowedIPs));
  (*p)->SetInt("mtu", s->mtu)->SetInt("persistent-keepalive", first.keepAlive);
  // Exactly 3 bytes are written as a flow sequence. An empty result or unparsable text writes
  // nothing, silently. Any other length warns.
  if (auto reserved = reservedBytes(s->reserved)) {
    if (reserved->size() == 3) {
      FlowSeq seq;
      for (int b : *reserved) seq.items.emplace_back(b);
      (*p)->Set("reserved", seq);
    } else if (!reserved->empty()) {
      warn(Sprintf("wireguard reserved has %d bytes, but mihomo takes exactly 3; it was dropped",
                   reserved->size()));
    }
  }
  udpFlag(*p);
  // A peers list is built only when there is more than one peer. Each peer needs a valid endpoint
  // and public key; bad peers are warned about and dropped. The list is written only if at least
  // two peers survive. Otherwise just the first peer's fields stay on the proxy.
  if (peers.size() > 1) {
    Seq list;
    for (const xray::WireGuardPeer* peer : peers) {
      auto ep = SplitEndpoint(peer->endpoint);
      if (!ep) {
        warn(Sprintf("wireguard peer with endpoint %q was dropped: %v", Trim(peer->endpoint),
                     ep.error()));
        continue;
      }
      auto pub = keyOf(peer->publicKey, "publicKey");
      auto psk = keyOf(peer->preSharedKey, "preSharedKey");
      // keyOf returns "" for a blank key, so a missing publicKey is turned into an error here.
      if (pub && pub->empty()) pub = Fail(Error("the peer has no publicKey"));
      if (!pub || !psk) {
        warn(Sprintf("wireguard peer with endpoint %q was dropped: %v", Trim(peer->endpoint),
                     !pub ? pub.error() : psk.error()));
        continue;
      }
      // With several peers mihomo requires allowed-ips on each; Xray's
      // default is everything.
      FlowSeq allowed = FlowOf(peer->allowedIPs);
      if (allowed.items.empty()) allowed = FlowSeq{"0.0.0.0/0", "::/0"};
      list.items.emplace_back(NewMap()
                                  ->Set("server", Unbracket(ep->first))
                                  ->Set("port", ep->second)
                                  ->SetStr("public-key", *pub)
                                  ->SetStr("pre-shared-key", *psk)
                                  ->Set("allowed-ips", allowed));
    }
    if (list.items.size() >= 2) (*p)->Set("peers", list);
  }
  applyDialer(*p, o);
  return std::vector<MapPtr>{*p};
}

// ---- Hysteria and Hysteria2 --------------------------------------------------------------------

std::string Converter::normaliseBandwidth(std::string_view rate) {
  // The leading digits and dots form the number, and the rest, lower-cased, is the unit. No unit
  // means Mbps. "b" and "bps" mean bits per second; k, m, g and t may be followed by "b" or "bps".
  // A value of zero or less gives "" without a warning.
  std::string t = Trim(rate);
  if (t.empty()) return {};
  std::size_t i = 0;
  while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) ++i;
  std::optional<double> value = ParseDecimalFloat(std::string_view(t).substr(0, i));
  std::string unit = Lower(std::string_view(t).substr(i));
  // Hysteria's units are bits per second in any letter case; mihomo reads
  // only an integer and "bps", "Kbps", "Mbps", "Gbps" or "Tbps".
  static constexpr std::string_view kUnits[] = {"bps", "Kbps", "Mbps", "Gbps", "Tbps"};
  int scale = -1;
  if (unit.empty()) {
    scale = 2;
  } else {
    static constexpr std::string_view kPrefixes = "bkmgt";
    std::size_t at = kPrefixes.find(unit[0]);
    std::string_view rest = std::string_view(unit).substr(1);
    if (unit == "b" || unit == "bps") {
      scale = 0;
    } else if (at != std::string_view::npos && at > 0 &&
               (rest.empty() || rest == "b" || rest == "bps")) {
      scale = static_cast<int>(at);
    }
  }
  if (!value || scale < 0 || !std::isfinite(*value)) {
    warn(Sprintf("the hysteria rate %q is not a rate mihomo can read and was dropped", t));
    return {};
  }
  double v = *value;
  if (v <= 0) return {};
  // A fractional value is moved down one unit at a time until it is an integer, within a relative
  // tolerance, or reaches bps. Example: "1.5g" is 1.5 at scale 3, then 1500 at scale 2, giving
  // "1500 Mbps".
  while (scale > 0 && std::fabs(v - std::round(v)) > 1e-9 * std::max(1.0, v)) {
    v *= 1000;
    --scale;
  }
  return Sprintf("%d %s", static_cast<std::int64_t>(std::llround(v)), kUnits[scale]);
}

void Converter::hysteriaTLS(const MapPtr& p, const xray::HysteriaSettings& h,
                            const xray::StreamSettings* s, bool full) {
  const xray::TLSConfig* t = xray::TLS(s);
  const xray::HysteriaTLS* ht = h.tls.get();
  // The SNI is taken from, in order: the hysteria tls sni, its serverName, the settings sni, then
  // the stream TLS serverName. ALPN likewise takes the first non-empty list in the same order of
  // sources.
  p->SetStr("sni", FirstNonBlank({ht ? std::string_view(ht->sni) : std::string_view(),
                                  ht ? std::string_view(ht->serverName) : std::string_view(), h.sni,
                                  t ? std::string_view(t->serverName) : std::string_view()}));
  FlowSeq alpn = ht ? FlowOf(ht->alpn) : FlowSeq();
  if (alpn.items.empty()) alpn = FlowOf(h.alpn);
  if (alpn.items.empty() && t) alpn = FlowOf(t->alpn);
  p->Set("alpn", alpn);
  p->SetBoolTrue("skip-cert-verify", (ht && ht->insecure) || h.insecure ||
                                         (t && t->allowInsecure) || opt_.SkipCertVerify);
  // Only Hysteria2 (full) goes on to certificate pins, certificates and the fingerprint warning.
  if (!full) return;
  if (ht) applyCertPin(p, ht->pinSHA256);
  if (t) {
    applyCertPin(p, t->pinnedPeerCertSha256);
    applyCertificates(p, *t, true);
    if (!IsBlank(t->fingerprint)) {
      warn(Sprintf("the uTLS fingerprint %q does not apply to a QUIC protocol and was dropped",
                   Trim(t->fingerprint)));
    }
  }
}

Proxies Converter::hysteria(const xray::Outbound& o, std::string_view label, bool forceV2) {
  auto s = decodeSettings<xray::HysteriaSettings>(o);
  if (!s) return Fail(s.error());
  const xray::StreamSettings* stream = o.streamSettings.get();
  const xray::HysteriaTransport* hs =
      stream && stream->hysteriaSettings ? stream->hysteriaSettings.get() : nullptr;
  // Hysteria2 is chosen when the protocol forces it, when either version field is 2, or when the
  // stream network is "hysteria".
  bool v2 = forceV2 || s->version == 2 || (hs && hs->version == 2) ||
            (stream && xray::NetworkName(stream) == "hysteria");
  std::vector<MapPtr> out;
  for (const HyEndpoint& e : hysteriaEndpoints(*s)) {
    std::string password = e.password, up = e.up, down = e.down, ports = e.ports;
    xray::HysteriaObfs obfs = xray::ParsedObfs(*s);
    std::int64_t obfsMin = 0, obfsMax = 0;
    std::string hop = Trim(s->hopInterval);
    // One trailing 's' is removed, so "30s" becomes "30". The numeric hop_interval is used only
    // when the text is empty.
    if (hop.ends_with('s')) hop.pop_back();
    if (hop.empty() && s->hop_interval > 0) hop = std::to_string(s->hop_interval);
    std::string bbr;
    std::uint64_t windows[4] = {0, 0, 0, 0};

    // fill writes only into empty slots. That makes the precedence: the outbound's own value, then
    // hysteriaSettings, then quicParams.
    if (v2) {
      // Gaps filled from the stream settings; the outbound's own values win.
      auto fill = [](std::string& slot, std::string_view value) {
        if (slot.empty()) slot = Trim(value);
      };
      if (hs) {
        fill(password, hs->auth);
        fill(up, hs->up);
        fill(down, hs->down);
        if (hs->udphop) {
          fill(ports, hs->udphop->ports);
          fill(hop, hs->udphop->interval.String());
        }
        if (hs->udpIdleTimeout != 0) {
          warn("hysteriaSettings.udpIdleTimeout has no mihomo equivalent and was dropped");
        }
      }
      if (const xray::QuicParamsConfig* q = xray::QuicParams(stream)) {
        fill(up, q->brutalUp);
        fill(down, q->brutalDown);
        fill(bbr, q->bbrProfile);
        if (q->udpHop) {
          fill(ports, q->udpHop->ports);
          fill(hop, q->udpHop->interval.String());
        }
        const std::uint64_t given[4] = {q->initStreamReceiveWindow, q->maxStreamReceiveWindow,
                                        q->initConnectionReceiveWindow,
                                        q->maxConnectionReceiveWindow};
        for (int k = 0; k < 4; ++k) {
          // windows start at zero, so the quicParams values are copied as given. A zero stays zero
          // and is not written later.
          if (windows[k] == 0) windows[k] = given[k];
        }
        if (std::string c = Lower(q->congestion); !c.empty() && c != "bbr" && c != "brutal") {
          warn(Sprintf(
              "quicParams.congestion %q has no mihomo equivalent; mihomo uses Brutal when a rate "
              "is set and BBR otherwise",
              Trim(q->congestion)));
        }
      }
      if (obfs.type.empty()) {
        if (const xray::Mask* m = xray::UDPMask(stream, "salamander")) {
          auto sal = xray::Decode<xray::SalamanderSettings>(
              IsBlank(m->settings) ? std::string_view("null") : std::string_view(m->settings));
          xray::SalamanderSettings settings = sal ? *sal : xray::SalamanderSettings{};
          fill(obfs.password, settings.password);
          if (settings.packetSize.set && settings.packetSize.to > 0) {
            obfs.type = "gecko";
            obfsMin = settings.packetSize.from;
            obfsMax = settings.packetSize.to;
          } else {
            obfs.type = "salamander";
          }
        }
      }
    }

    // When the endpoint has no port, the first port of the ports list is used. Example:
    // "8443,9000-9100" gives 8443.
    std::int64_t port = e.port == 0 ? firstPort(ports) : e.port;
    std::string type = v2 ? "hysteria2" : "hysteria";
    auto p = base(name(label, o.tag, type, e.address, port), type, e.address, port);
    if (!p) return Fail(p.error());

    if (!v2) {
      (*p)->SetStr("auth-str", password);
      std::string nup = normaliseBandwidth(up), ndown = normaliseBandwidth(down);
      if (nup.empty() || ndown.empty()) return Fail("hysteria v1 needs both up and down rates");
      (*p)->Set("up", nup)->Set("down", ndown);
      (*p)->SetStr("obfs", !obfs.password.empty() ? obfs.password : obfs.type);
      hysteriaTLS(*p, *s, stream, false);
      (*p)->SetStr("ports", ports);
      udpFlag(*p);
      applyDialer(*p, o);
      out.push_back(*p);
      continue;
    }

    (*p)->SetStr("ports", ports);
    if (password.empty()) {
      return Fail(
          "the hysteria2 outbound has no password (Xray keeps it in "
          "streamSettings.hysteriaSettings.auth)");
    }
    (*p)->Set("password", password);
    // The type is matched case-insensitively, and a password is required. The packet sizes stay 0
    // unless the mask produced gecko. A password without a type falls back to salamander.
    if (!obfs.type.empty()) {
      // mihomo refuses the whole profile over an obfuscation it does not
      // know or one without its password.
      std::string kind = Lower(obfs.type);
      if (kind != "salamander" && kind != "gecko") {
        return Fail(Errorf("mihomo does not support the hysteria2 obfuscation %q", obfs.type));
      }
      if (obfs.password.empty()) {
        return Fail(Errorf("the hysteria2 obfuscation %q has no password", kind));
      }
      (*p)->Set("obfs", kind)->Set("obfs-password", obfs.password);
      (*p)->SetInt("obfs-min-packet-size", obfsMin)->SetInt("obfs-max-packet-size", obfsMax);
    } else if (!obfs.password.empty()) {
      (*p)->Set("obfs", "salamander")->Set("obfs-password", obfs.password);
    }
    (*p)->SetStr("up", normaliseBandwidth(up))->SetStr("down", normaliseBandwidth(down));
    // A positive integer is written as a number. Any other text, including a range, is passed on
    // unchanged.
    if (auto n = parseInt(hop); n && *n > 0) {
      (*p)->Set("hop-interval", *n);
    } else {
      (*p)->SetStr("hop-interval", hop);
    }
    hysteriaTLS(*p, *s, stream, true);
    (*p)->SetStr("bbr-profile", bbr);
    (*p)->SetInt("cwnd", s->cwnd)->SetInt("udp-mtu", s->udpMTU);
    static constexpr std::string_view kWindows[4] = {
        "initial-stream-receive-window", "max-stream-receive-window",
        "initial-connection-receive-window", "max-connection-receive-window"};
    // Only non-zero window sizes are written, each under its matching key.
    for (int k = 0; k < 4; ++k) {
      if (windows[k] != 0) (*p)->Set(kWindows[k], windows[k]);
    }
    udpFlag(*p);
    applyDialer(*p, o);
    out.push_back(*p);
  }
  return out;
}

// ---- TUIC
// -----------------------------------------------------------------------------------------

Proxies Converter::tuic(const xray::Outbound& o, std::string_view label) {
  auto s = decodeSettings<xray::TUICSettings>(o);
  if (!s) return Fail(s.error());
  struct Endpoint {
    std::string address;
    std::int64_t port;
    std::string uuid, password, token;
  };
  std::vector<Endpoint> endpoints;
  // Null server entries are skipped. When no server remains, the top-level fields form one
  // endpoint.
  for (const auto& srv : s->servers) {
    if (!srv) continue;
    endpoints.push_back({FirstNonBlank({srv->address, srv->server}), srv->port, Trim(srv->uuid),
                         Trim(srv->password), Trim(srv->token)});
  }
  if (endpoints.empty()) {
    endpoints.push_back({FirstNonBlank({s->address, s->server}), s->port, Trim(s->uuid),
                         Trim(s->password), Trim(s->token)});
  }
  const xray::StreamSettings* stream = o.streamSettings.get();
  const xray::TLSConfig* t = xray::TLS(stream);
  std::vector<MapPtr> out;
  for (const Endpoint& e : endpoints) {
    auto p = base(name(label, o.tag, "tuic", e.address, e.port), "tuic", e.address, e.port);
    if (!p) return Fail(p.error());
    // A uuid, sent with its password, takes precedence over a token. When an endpoint has neither,
    // the whole outbound fails.
    if (!e.uuid.empty()) {
      (*p)->Set("uuid", e.uuid)->SetStr("password", e.password);
    } else if (!e.token.empty()) {
      (*p)->Set("token", e.token);
    } else {
      return Fail("the tuic outbound has neither a uuid nor a token");
    }
    (*p)->SetStr("sni",
                 FirstNonBlank({s->sni, t ? std::string_view(t->serverName) : std::string_view()}));
    FlowSeq alpn = FlowOf(s->alpn);
    if (alpn.items.empty() && t) alpn = FlowOf(t->alpn);
    (*p)->Set("alpn", alpn);
    (*p)->SetBoolTrue("skip-cert-verify",
                      s->insecure || (t && t->allowInsecure) || opt_.SkipCertVerify);
    (*p)->SetStr("congestion-controller",
                 FirstNonBlank({s->congestion_control, s->congestionController}));
    (*p)->SetStr("udp-relay-mode", FirstNonBlank({s->udp_relay_mode, s->udpRelayMode}));
    (*p)->SetBoolTrue("reduce-rtt", s->reduce_rtt || s->reduceRtt);
    (*p)->SetInt("heartbeat-interval", s->heartbeat_interval);
    (*p)->SetBoolTrue("disable-sni", s->disable_sni);
    udpFlag(*p);
    applyDialer(*p, o);
    out.push_back(*p);
  }
  return out;
}

}  // namespace tev::convert::detail
