#include <gtest/gtest.h>

#include "core/xrayconv/xray/xray.h"

namespace tev::xray {
namespace {

// Records a failure with the input and the decoder's message when decoding fails, then returns T{}
// so the remaining expectations of the test still run.
template <class T>
T decode(std::string_view json) {
  auto r = Decode<T>(json);
  EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error().Text());
  return r ? std::move(*r) : T{};
}

// The label is trimmed and blank keys are skipped: "remark" is chosen over "name" and "tag", and
// "ps" over a blank "remarks" and over "tag". "tag" is the last resort. A lone U+00A0 counts as
// blank, so the last case yields "".
TEST(Label, FirstNonBlankOfTheNameKeys) {
  EXPECT_EQ(Label(decode<Config>(R"({"tag": "t", "ps": " p ", "remarks": "  "})")), "p");
  EXPECT_EQ(Label(decode<Config>(R"({"tag": "t", "name": "n", "remark": "r"})")), "r");
  EXPECT_EQ(Label(decode<Config>(R"({"tag": " t "})")), "t");
  EXPECT_EQ(Label(decode<Config>(R"({"remarks": "\u00a0"})")), "");
}

// Null entries, blank tags and empty selector lists are dropped, while a selector written as a
// plain string is read as a one-item list. Of the five entries, only "auto" and "plain" remain.
// StrategyName trims and lowercases, StrategyDisplay only trims, and a missing strategy reads as
// "random". Selects is a case-sensitive prefix match, so "x-de-" misses even though it contains
// "de-".
TEST(Balancers, PresentTaggedAndSelectingOnly) {
  auto c = decode<Config>(R"({"routing": {"balancers": [
      {"tag": "auto", "selector": ["de-", "nl-"], "strategy": {"type": " LeastPing "}},
      null,
      {"tag": " ", "selector": ["x"]},
      {"tag": "empty", "selector": []},
      {"tag": "plain", "selector": "fr-"}
  ]}})");
  auto bs = Balancers(c);
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[0]->tag, "auto");
  EXPECT_EQ(StrategyName(*bs[0]), "leastping");
  EXPECT_EQ(StrategyDisplay(*bs[0]), "LeastPing");
  EXPECT_EQ(StrategyName(*bs[1]), "random");
  EXPECT_EQ(StrategyDisplay(*bs[1]), "random");
  EXPECT_TRUE(Selects(*bs[0], "nl-ams-1"));
  EXPECT_FALSE(Selects(*bs[0], "NL-ams-1"));
  EXPECT_FALSE(Selects(*bs[0], "x-de-"));
  EXPECT_TRUE(Balancers(decode<Config>("{}")).empty());
}

// NetworkName trims and lowercases, then maps aliases to one name, e.g. raw and none to tcp, h3
// and http to h2, gun to grpc. An empty "network" falls back to "type", but a set "network" wins
// over it. A null stream reads as tcp.
TEST(StreamNames, NetworkAliases) {
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {"{}", "tcp"},
      {R"({"network": " RAW "})", "tcp"},
      {R"({"network": "none"})", "tcp"},
      {R"({"network": "h3"})", "h2"},
      {R"({"network": "HTTP"})", "h2"},
      {R"({"network": "gun"})", "grpc"},
      {R"({"network": "mkcp"})", "kcp"},
      {R"({"network": "splithttp"})", "xhttp"},
      {R"({"network": "websocket"})", "ws"},
      {R"({"network": "httpupgrade"})", "httpupgrade"},
      {R"({"network": "Quic"})", "quic"},
      {R"({"network": "", "type": "grpc"})", "grpc"},
      {R"({"network": "ws", "type": "grpc"})", "ws"},
  };
  for (const auto& c : cases) {
    auto s = decode<StreamSettings>(c.json);
    EXPECT_EQ(NetworkName(&s), c.want) << c.json;
  }
  EXPECT_EQ(NetworkName(nullptr), "tcp");
}

// An empty or blank "security" with a realitySettings object present reads as reality, but an
// explicit "none" wins over that object. "auto" maps to none and "xtls" to tls. Unknown words pass
// through lowercased, and a null realitySettings counts as absent.
TEST(StreamNames, SecurityAliases) {
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {"{}", "none"},
      {R"({"realitySettings": {}})", "reality"},
      {R"({"security": " ", "realitySettings": {"publicKey": "k"}})", "reality"},
      {R"({"security": "none", "realitySettings": {}})", "none"},
      {R"({"security": "AUTO"})", "none"},
      {R"({"security": "xtls"})", "tls"},
      {R"({"security": "TLS"})", "tls"},
      {R"({"security": "reality"})", "reality"},
      {R"({"security": "custom"})", "custom"},
      {R"({"realitySettings": null})", "none"},
  };
  for (const auto& c : cases) {
    auto s = decode<StreamSettings>(c.json);
    EXPECT_EQ(SecurityName(&s), c.want) << c.json;
  }
  EXPECT_EQ(SecurityName(nullptr), "none");
}

// In each pair the newer or primary key wins when both are present: rawSettings over tcpSettings,
// tlsSettings over xtlsSettings, wsSettings over websocketSettings, grpcSettings over gunSettings.
// The other key is read only when the winner is absent.
TEST(StreamAccessors, NewerOrPrimaryKeyWins) {
  auto both = decode<StreamSettings>(R"({
      "tcpSettings": {"header": {"type": "http"}}, "rawSettings": {"header": {"type": "none"}},
      "tlsSettings": {"serverName": "tls"}, "xtlsSettings": {"serverName": "xtls"},
      "wsSettings": {"path": "/ws"}, "websocketSettings": {"path": "/websocket"},
      "grpcSettings": {"serviceName": "grpc"}, "gunSettings": {"serviceName": "gun"}})");
  EXPECT_EQ(TCP(&both)->header->type, "none");
  EXPECT_EQ(TLS(&both)->serverName, "tls");
  EXPECT_EQ(WS(&both)->path, "/ws");
  EXPECT_EQ(GRPC(&both)->serviceName, "grpc");

  auto alt = decode<StreamSettings>(R"({
      "tcpSettings": {"header": {"type": "http"}}, "xtlsSettings": {"serverName": "xtls"},
      "websocketSettings": {"path": "/websocket"}, "gunSettings": {"serviceName": "gun"}})");
  EXPECT_EQ(TCP(&alt)->header->type, "http");
  EXPECT_EQ(TLS(&alt)->serverName, "xtls");
  EXPECT_EQ(WS(&alt)->path, "/websocket");
  EXPECT_EQ(GRPC(&alt)->serviceName, "gun");

  StreamSettings none;
  EXPECT_EQ(TCP(&none), nullptr);
  EXPECT_EQ(TLS(nullptr), nullptr);
  // XHTTP hands back a resolved copy in an optional instead of a pointer, so an absent record is
  // an empty optional.
  EXPECT_FALSE(XHTTP(&none).has_value());
  EXPECT_EQ(UDPMask(nullptr, "salamander"), nullptr);
  EXPECT_EQ(QuicParams(&none), nullptr);
}

// Header values may be arrays or strings; a string is split at commas, so a User-Agent containing
// ", " becomes two items. The response part is kept as raw JSON text.
TEST(StreamAccessors, HttpHeaderRequest) {
  auto tcp = decode<TCPConfig>(R"({"header": {"type": "http", "request": {
      "method": "GET", "path": ["/", "/video"],
      "headers": {"Host": ["a.com", "b.com"], "User-Agent": "Mozilla/5.0, like Gecko"}},
      "response": {"version": "1.1"}}})");
  ASSERT_TRUE(tcp.header && tcp.header->request);
  EXPECT_EQ(tcp.header->request->path, (StringList{"/", "/video"}));
  EXPECT_EQ(tcp.header->request->headers.at("Host"), (StringList{"a.com", "b.com"}));
  EXPECT_EQ(tcp.header->request->headers.at("User-Agent"),
            (StringList{"Mozilla/5.0", "like Gecko"}));
  EXPECT_EQ(tcp.header->response, R"({"version": "1.1"})");
}

// A decodable "extra" object replaces the whole record except host, path and mode. A field set
// only outside it, such as noGRPCHeader, is therefore lost, and the result's extra is cleared.
// noSSEHeader "yes" reads as true through the lenient bool decoder.
TEST(XHTTP, ExtraReplacesAllButHostPathAndMode) {
  auto s = decode<StreamSettings>(R"({"splithttpSettings": {
      "host": "outer.example", "path": "/outer", "mode": "auto", "xPaddingBytes": "1-2",
      "noGRPCHeader": true,
      "extra": {"host": "inner", "path": "/inner", "mode": "packet-up",
                "xPaddingBytes": "100-1000", "noSSEHeader": "yes",
                "xmux": {"maxConcurrency": "16-32"}}}})");
  auto x = XHTTP(&s);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->host, "outer.example");
  EXPECT_EQ(x->path, "/outer");
  EXPECT_EQ(x->mode, "auto");
  EXPECT_EQ(x->xPaddingBytes, (Int32Range{100, 1000, true}));
  EXPECT_FALSE(x->noGRPCHeader.has_value());
  EXPECT_EQ(x->noSSEHeader, std::optional<bool>(true));
  EXPECT_EQ(x->extra, "");
  EXPECT_FALSE(IsZero(x->xmux.get()));
  // The stored record itself is untouched.
  EXPECT_NE(s.splithttpSettings->extra, "");

  // An extra that is null, not an object, or an object with a field that fails to decode ("xmux":
  // 5) leaves Resolved's output equal to the input, with its extra text kept.
  for (const char* extra : {R"("extra": null)", R"("extra": "text")", R"("extra": {"xmux": 5})"}) {
    auto keep =
        decode<XHTTPConfig>(std::string(R"({"path": "/p", "xPaddingBytes": 7, )") + extra + "}");
    XHTTPConfig r = Resolved(keep);
    EXPECT_EQ(r.xPaddingBytes, (Int32Range{7, 7, true})) << extra;
    EXPECT_EQ(r.extra, keep.extra) << extra;
  }
}

// The optional flags tell an explicit false from absence, and null counts as absence.
TEST(XHTTP, NoHeaderFlagsKeepPresence) {
  auto x = decode<XHTTPConfig>(R"({"noGRPCHeader": false, "noSSEHeader": null})");
  EXPECT_EQ(x.noGRPCHeader, std::optional<bool>(false));
  EXPECT_FALSE(x.noSSEHeader.has_value());
}

// Download settings hold address and port beside the stream keys, and the same NetworkName,
// SecurityName, TLS and XHTTP accessors accept them. The string port "8443" decodes to 8443.
TEST(XHTTP, DownloadSettingsReadAddressAndStreamKeysAtOneLevel) {
  auto x = decode<XHTTPConfig>(R"({"downloadSettings": {"address": "dl.example", "port": "8443",
      "network": "xhttp", "security": "tls", "tlsSettings": {"serverName": "dl"},
      "xhttpSettings": {"path": "/down"}}})");
  ASSERT_TRUE(x.downloadSettings);
  const StreamConfig& d = *x.downloadSettings;
  EXPECT_EQ(d.address, "dl.example");
  EXPECT_EQ(d.port, 8443);
  EXPECT_EQ(NetworkName(&d), "xhttp");
  EXPECT_EQ(SecurityName(&d), "tls");
  EXPECT_EQ(TLS(&d)->serverName, "dl");
  EXPECT_EQ(XHTTP(&d)->path, "/down");
}

// IsZero looks at values: an empty string range and a zero keep-alive count as unset. A range
// written as 0 is set because the range records its presence, so cMaxLifetimeMs 0 makes the
// settings non-zero.
TEST(Xmux, IsZeroOnlyWithoutSettings) {
  EXPECT_TRUE(IsZero(nullptr));
  XmuxConfig empty = decode<XmuxConfig>(R"({"maxConcurrency": "", "hKeepAlivePeriod": 0})");
  EXPECT_TRUE(IsZero(&empty));
  XmuxConfig keepAlive = decode<XmuxConfig>(R"({"hKeepAlivePeriod": 30})");
  EXPECT_FALSE(IsZero(&keepAlive));
  XmuxConfig range = decode<XmuxConfig>(R"({"cMaxLifetimeMs": 0})");
  EXPECT_FALSE(IsZero(&range));
}

// UDPMask skips null entries and compares the trimmed type without regard to case; its settings
// stay raw text for a later Decode. The udpHop port array is joined as "20000-30000,443", and the
// interval range prints back as written.
TEST(FinalMask, UdpMaskAndQuicParams) {
  auto s = decode<StreamSettings>(R"({"finalmask": {
      "udp": [null, {"type": "other"}, {"type": " Salamander ",
               "settings": {"password": "pw", "packetSize": "1200-1400"}}],
      "quicParams": {"congestion": "brutal", "brutalUp": "50 mbps",
                     "initStreamReceiveWindow": 8388608,
                     "udpHop": {"ports": ["20000-30000", 443], "interval": "5-10"}}}})");
  const Mask* m = UDPMask(&s, "salamander");
  ASSERT_NE(m, nullptr);
  auto salamander = decode<SalamanderSettings>(m->settings);
  EXPECT_EQ(salamander.password, "pw");
  EXPECT_EQ(salamander.packetSize, (Int32Range{1200, 1400, true}));
  EXPECT_EQ(UDPMask(&s, "gecko"), nullptr);
  const QuicParamsConfig* q = QuicParams(&s);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->congestion, "brutal");
  EXPECT_EQ(q->initStreamReceiveWindow, 8388608u);
  EXPECT_EQ(q->udpHop->ports, "20000-30000,443");
  EXPECT_EQ(q->udpHop->interval.String(), "5-10");
}

// PEM joins certificate lines with "\n" and adds no trailing newline; an empty key array gives "".
// For Reality, a singular field wins over the list (serverName over serverNames, shortId over
// shortIds), and publicKey wins over password. Otherwise the first non-blank list item is used,
// and every value is trimmed.
TEST(TLSAndReality, Fallbacks) {
  auto cert = decode<TLSCertConfig>(R"({"certificate": ["-----BEGIN-----", "abc", "-----END-----"],
                                         "key": []})");
  EXPECT_EQ(PEM(cert), "-----BEGIN-----\nabc\n-----END-----");
  EXPECT_EQ(KeyPEM(cert), "");

  auto r = decode<RealityConfig>(R"({"serverNames": ["a.com", "b.com"], "shortIds": ["", "ab"],
                                      "password": " pk "})");
  EXPECT_EQ(SNI(r), "a.com");
  EXPECT_EQ(ShortIDValue(r), "ab");
  EXPECT_EQ(PublicKeyValue(r), "pk");
  auto direct = decode<RealityConfig>(R"({"serverName": " s ", "serverNames": ["a"],
      "shortId": " 01 ", "publicKey": " key ", "password": "pw"})");
  EXPECT_EQ(SNI(direct), "s");
  EXPECT_EQ(ShortIDValue(direct), "01");
  EXPECT_EQ(PublicKeyValue(direct), "key");
  EXPECT_EQ(SNI(RealityConfig{}), "");
}

// A blank "user" falls through to "username". FirstNonEmpty returns the first item that is not
// blank after trimming, already trimmed.
TEST(Credentials, UserOrUsernamePassOrPassword) {
  EXPECT_EQ(Credentials(decode<ProxyAccount>(R"({"user": " u ", "pass": " p "})")),
            std::make_pair(std::string("u"), std::string("p")));
  EXPECT_EQ(Credentials(decode<ProxyAccount>(R"({"user": " ", "username": "n", "password": "w"})")),
            std::make_pair(std::string("n"), std::string("w")));
  EXPECT_EQ(FirstNonEmpty({" ", "", " x ", "y"}), "x");
  EXPECT_EQ(FirstNonEmpty({" "}), "");
}

// ---- endpoints ----------------------------------------------------------------------------

TEST(Endpoints, VLESSOnePerUserWithFlatFallbacks) {
  // Endpoints yields one entry per server and user, skipping null servers and users. A server
  // without users still gives one entry with an empty id. Here 2 + 2 + 1 gives 5. The outer flow
  // and encryption are defaults that a user's own values override; ids are trimmed and addresses
  // are not.
  auto s = decode<VLESSSettings>(R"({"flow": " xtls-rprx-vision ", "encryption": "none",
      "vnext": [
        {"address": "a.example", "port": 443, "users": [
            {"id": " u1 ", "email": "e1"}, {"id": "u2", "flow": "custom", "encryption": "x"}]},
        null,
        {"address": "b.example", "port": "8443", "users": [{"id": "u3"}, null, {"id": "u4"}]},
        {"address": "c.example", "port": 1}
      ]})");
  auto eps = Endpoints(s);
  ASSERT_EQ(eps.size(), 5u);
  EXPECT_EQ(eps[0].address, "a.example");
  EXPECT_EQ(eps[0].id, "u1");
  EXPECT_EQ(eps[0].email, "e1");
  EXPECT_EQ(eps[0].flow, "xtls-rprx-vision");
  EXPECT_EQ(eps[0].encryption, "none");
  EXPECT_EQ(eps[1].flow, "custom");
  EXPECT_EQ(eps[1].encryption, "x");
  EXPECT_EQ(eps[3].id, "u4");
  EXPECT_EQ(eps[3].port, 8443);
  EXPECT_EQ(eps[4].address, "c.example");
  EXPECT_EQ(eps[4].id, "");
  EXPECT_EQ(eps[4].flow, "xtls-rprx-vision");

  // Without vnext, address, port and id are read from the top level. A flat record with only a
  // port yields no endpoint.
  auto flat = Endpoints(decode<VLESSSettings>(R"({"address": " h ", "port": 443, "id": " i "})"));
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].address, " h ");  // the converter trims addresses
  EXPECT_EQ(flat[0].id, "i");
  EXPECT_TRUE(Endpoints(decode<VLESSSettings>(R"({"port": 443})")).empty());
}

// Two servers of two users give 2 × 2 = 4 entries in server order. A user's flow "none" is kept as
// written instead of taking the outer default.
TEST(Endpoints, VLESSTwoServersOfTwoUsersGiveFour) {
  auto s = decode<VLESSSettings>(R"({"flow": "xtls-rprx-vision", "vnext": [
      {"address": "a", "port": 1, "users": [{"id": "1"}, {"id": "2", "flow": "none"}]},
      {"address": "b", "port": 2, "users": [{"id": "3"}, {"id": "4"}]}]})");
  auto eps = Endpoints(s);
  ASSERT_EQ(eps.size(), 4u);
  EXPECT_EQ(eps[0].flow, "xtls-rprx-vision");
  EXPECT_EQ(eps[1].flow, "none");
  EXPECT_EQ(eps[3].address, "b");
}

// Unlike VLESS, a VMess server without users gives no endpoint. "alterId" wins over "alterid" when
// both are set (2, not 9), and "alterid" alone is used otherwise. Security is trimmed and
// lowercased, while experiments are kept as written.
TEST(Endpoints, VMessUsersOnly) {
  auto s = decode<VMessSettings>(R"({"vnext": [
      {"address": "a", "port": 1, "users": [
          {"id": " x ", "alterid": 4, "security": " AES-128-GCM ", "experiments": "AuthenticatedLength"},
          {"id": "y", "alterId": 2, "alterid": 9}]},
      {"address": "no-users", "port": 2}]})");
  auto eps = Endpoints(s);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].id, "x");
  EXPECT_EQ(eps[0].alterId, 4);
  EXPECT_EQ(eps[0].security, "aes-128-gcm");
  EXPECT_EQ(eps[0].experiments, "AuthenticatedLength");
  EXPECT_EQ(eps[1].alterId, 2);
  auto flat = Endpoints(decode<VMessSettings>(R"({"address": "h", "port": 80, "id": "i",
                                                  "security": "Auto", "alterId": 1})"));
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].security, "auto");
  EXPECT_EQ(flat[0].alterId, 1);
}

// A null Trojan server is skipped, but a server without a password is kept, so three entries give
// 2. Shadowsocks accepts the flat form, with uot and UoTVersion copied and email left empty.
TEST(Endpoints, TrojanAndShadowsocks) {
  auto t = Endpoints(decode<TrojanSettings>(R"({"servers": [{"address": "a", "password": "p",
                                                "email": "e"}, null, {"address": "b"}]})"));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].email, "e");
  auto tflat = Endpoints(decode<TrojanSettings>(R"({"password": "p", "port": 443, "flow": "f"})"));
  ASSERT_EQ(tflat.size(), 1u);
  EXPECT_EQ(tflat[0].flow, "f");
  EXPECT_TRUE(Endpoints(decode<TrojanSettings>(R"({"port": 443})")).empty());

  auto ss = Endpoints(decode<ShadowsocksSettings>(R"({"address": "h", "port": 8388,
      "method": "chacha20-ietf-poly1305", "password": "pw", "uot": true, "UoTVersion": 2})"));
  ASSERT_EQ(ss.size(), 1u);
  EXPECT_EQ(ss[0].method, "chacha20-ietf-poly1305");
  EXPECT_TRUE(ss[0].uot);
  EXPECT_EQ(ss[0].UoTVersion, 2);
  EXPECT_EQ(ss[0].email, "");
}

// Each proxy server takes its first non-null user, read through Credentials, so "second" is
// ignored. A server without users gets empty credentials, and headers are copied per server.
TEST(Endpoints, ProxyServersTakeTheirFirstUser) {
  auto eps = Endpoints(decode<ProxyServerSettings>(R"({"servers": [
      {"address": "a", "port": 1080, "users": [null, {"username": " u ", "password": "p"},
                                               {"user": "second"}],
       "headers": {"X-Token": "t"}},
      {"address": "b", "port": 3128}]})"));
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].user, "u");
  EXPECT_EQ(eps[0].pass, "p");
  EXPECT_EQ(eps[0].headers.at("X-Token"), "t");
  EXPECT_EQ(eps[1].user, "");
  auto flat = Endpoints(decode<ProxyServerSettings>(R"({"address": "h", "port": 1, "user": " a ",
                                                        "pass": " b "})"));
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].user, "a");
  EXPECT_EQ(flat[0].pass, "b");
}

// A string obfs gives a trimmed type, with the password taken from the first non-blank of
// obfsPassword and obfs-password. An object obfs takes its type, then the password from
// salamander.password, then its own password, then the top-level keys. A non-string type gives an
// empty type, and a number keeps its text "5".
TEST(Hysteria, ParsedObfs) {
  struct Case {
    std::string json;
    HysteriaObfs want;
  };
  const Case cases[] = {
      {R"({})", {"", ""}},
      {R"({"obfsPassword": " ", "obfs-password": " fb "})", {"", "fb"}},
      {R"({"obfs": null, "obfsPassword": "fb"})", {"", "fb"}},
      {R"({"obfs": "", "obfsPassword": "fb"})", {"", "fb"}},
      {R"({"obfs": " salamander ", "obfsPassword": "fb"})", {"salamander", "fb"}},
      {R"({"obfs": {"type": "salamander", "password": "p",
                    "salamander": {"password": "sp"}}, "obfsPassword": "fb"})",
       {"salamander", "sp"}},
      {R"({"obfs": {"type": "salamander", "password": "p", "salamander": {"password": ""}}})",
       {"salamander", "p"}},
      {R"({"obfs": {"type": "salamander"}, "obfs-password": "fb"})", {"salamander", "fb"}},
      {R"({"obfs": {"type": ["not", "a", "string"], "salamander": 5}, "obfsPassword": "fb"})",
       {"", "fb"}},
      {R"({"obfs": 5})", {"5", ""}},
  };
  for (const auto& c : cases) {
    HysteriaObfs got = ParsedObfs(decode<HysteriaSettings>(c.json));
    EXPECT_EQ(got.type, c.want.type) << c.json;
    EXPECT_EQ(got.password, c.want.password) << c.json;
  }
}

// Alias spellings decode into separate fields and are not merged here. The lenient decoders turn
// "30" into 30, "true" into true and "h3" into a one-item list.
TEST(Hysteria, AliasKeysDecode) {
  auto h = decode<HysteriaSettings>(R"({"auth_str": "a", "authStr": "b", "obfs-password": "o",
      "hop_interval": "30", "hopInterval": "30s", "bandwidth": {"up": "10 mbps"},
      "tls": {"sni": "s", "insecure": "true", "alpn": "h3"}, "udpMTU": 1200})");
  EXPECT_EQ(h.auth_str, "a");
  EXPECT_EQ(h.authStr, "b");
  EXPECT_EQ(h.obfs_password, "o");
  EXPECT_EQ(h.hop_interval, 30);
  EXPECT_EQ(h.hopInterval, "30s");
  EXPECT_EQ(h.bandwidth->up, "10 mbps");
  EXPECT_TRUE(h.tls->insecure);
  EXPECT_EQ(h.tls->alpn, StringList{"h3"});
  EXPECT_EQ(h.udpMTU, 1200);
}

// The WireGuard address string is split at commas, the keepAlive string becomes 25, and reserved
// keeps its raw JSON text. TUIC reduce_rtt "1" reads as true. Sockopt's "interface" key fills
// interfaceName, and happyEyeballs stays raw text.
TEST(OtherSettings, WireGuardTUICAndSockopt) {
  auto wg = decode<WireGuardSettings>(R"({"secretKey": "k", "address": "10.0.0.2/32, fd00::2/128",
      "peers": [{"publicKey": "p", "allowedIPs": ["0.0.0.0/0"], "keepAlive": "25"}],
      "reserved": [1, 2, 3], "mtu": 1280})");
  EXPECT_EQ(wg.address, (StringList{"10.0.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(wg.peers[0]->keepAlive, 25);
  EXPECT_EQ(wg.reserved, "[1, 2, 3]");

  auto tuic = decode<TUICSettings>(R"({"uuid": "u", "congestion_control": "bbr",
      "udpRelayMode": "native", "reduce_rtt": "1", "heartbeat_interval": 10000})");
  EXPECT_EQ(tuic.congestion_control, "bbr");
  EXPECT_EQ(tuic.udpRelayMode, "native");
  EXPECT_TRUE(tuic.reduce_rtt);

  auto so = decode<Sockopt>(R"({"interface": "eth0", "V6Only": "true", "dialerProxy": "x",
                               "happyEyeballs": {"tryDelayMs": 250}})");
  EXPECT_EQ(so.interfaceName, "eth0");
  EXPECT_TRUE(so.V6Only);
  EXPECT_EQ(so.happyEyeballs, R"({"tryDelayMs": 250})");
}

}  // namespace
}  // namespace tev::xray
