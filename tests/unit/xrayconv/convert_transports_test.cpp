// The security layer and the transports of VLESS, VMess and
// Trojan, each as the exact proxy map it writes, and the combinations the
// core cannot speak.
#include "convert_util.h"

namespace tev::convert::testing {
namespace {

struct TransportCase {
  std::string name;
  std::string protocol;  // vless, vmess or trojan
  std::string stream;    // the streamSettings object
  std::string tail;      // the keys after the protocol's own, as YAML
  std::vector<std::string> warnings;
};

// The proxy head every case shares: server s.example:443, user "u" (or
// password "p" for trojan), UDP on.
std::string outboundOf(const TransportCase& c) {
  std::string settings = c.protocol == "trojan"
                             ? R"js({"address": "s.example", "port": 443, "password": "p"})js"
                             : R"js({"address": "s.example", "port": 443, "id": "u"})js";
  return R"js({"tag": "nx", "protocol": ")js" + c.protocol + R"js(", "settings": )js" + settings +
         R"js(, "streamSettings": )js" + c.stream + "}";
}

std::string headOf(const std::string& protocol) {
  std::string head = "name: nx\ntype: " + protocol + "\nserver: s.example\nport: 443\n";
  if (protocol == "trojan") return head + "password: p\nudp: true\n";
  if (protocol == "vmess") return head + "uuid: u\nalterId: 0\ncipher: auto\nudp: true\n";
  return head + "uuid: u\nudp: true\n";
}

void runTransportCases(const std::vector<TransportCase>& cases,
                       const Options& options = udpOptions()) {
  for (const TransportCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = convertOutbound(outboundOf(c), options);
    ASSERT_EQ(r.Proxies.size(), 1u) << diagnosticsText(r);
    EXPECT_EQ(yamlOf(r.Proxies[0]), headOf(c.protocol) + c.tail);
    EXPECT_EQ(messages(r, false), c.warnings);
  }
}

std::string skipMessage(const std::string& protocol, const std::string& stream) {
  Result r = convertOutbound(outboundOf({"", protocol, stream, "", {}}));
  EXPECT_TRUE(r.Proxies.empty());
  std::vector<std::string> m = messages(r, true);
  EXPECT_EQ(m.size(), 1u) << diagnosticsText(r);
  // A skipped outbound leaves no warning behind.
  EXPECT_TRUE(messages(r, false).empty()) << diagnosticsText(r);
  return m.empty() ? std::string() : m[0];
}

constexpr std::string_view kPBK = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";

std::string reality(std::string_view fields) {
  return R"js({"security": "reality", "realitySettings": {"publicKey": ")js" + std::string(kPBK) +
         "\"" + std::string(fields) + "}}";
}

// ---- security --------------------------------------------------------------------

TEST(ConvertSecurity, TLSKeys) {
  runTransportCases({
      {"every TLS key in order",
       "vless",
       R"js({"security": "tls", "tlsSettings": {"serverName": " s.example ",
         "alpn": ["h2", " ", "http/1.1"], "allowInsecure": true, "fingerprint": "RandomizedALPN",
         "pinnedPeerCertSha256": "4A:06:74:42:A3:C2:8F:46:F5:83:4A:D9:2B:6C:01:3A:F1:C4:FB:3F:E0:BF:2E:01:48:CC:49:A5:7E:96:1E:B1",
         "verifyPeerCertByName": " name.example ",
         "certificates": [
           {"certificate": ["-----BEGIN CERTIFICATE-----", "MIIB", "-----END CERTIFICATE-----"],
            "key": ["-----BEGIN PRIVATE KEY-----", "MIIE", "-----END PRIVATE KEY-----"]},
           {"usage": "verify", "certificate": ["CA"]},
           {"usage": "issue", "certificate": ["x"]},
           {"usage": "other", "certificate": ["y"]}, null],
         "echConfigList": "AEX-Df-_ECAw", "minVersion": "1.2", "maxVersion": "1.3",
         "curvePreferences": ["X25519"], "disableSystemRoot": true}})js",
       "tls: true\nservername: s.example\nalpn: [h2, http/1.1]\nskip-cert-verify: true\n"
       "client-fingerprint: randomized\n"
       "fingerprint: 4a067442a3c28f46f5834ad92b6c013af1c4fb3fe0bf2e0148cc49a57e961eb1\n"
       "name-cert-verify: name.example\n"
       "certificate: \"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\"\n"
       "private-key: \"-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\"\n"
       "ech-opts:\n  enable: true\n  config: AEX+Df+/ECAw\n",
       {"uTLS fingerprint \"randomizedalpn\" has no exact mihomo equivalent; used \"randomized\"",
        "tlsSettings.certificates with usage \"verify\" (a certificate to trust) has no per-proxy "
        "mihomo equivalent and was dropped",
        "tlsSettings.certificates with usage \"issue\" is a server-side setting and was dropped",
        "tlsSettings.minVersion is not configurable per proxy in mihomo and was dropped",
        "tlsSettings.curvePreferences has no mihomo equivalent and was dropped"}},
      {"base64 pin, standard ECH kept, a versioned fingerprint, a certificate file, xtlsSettings",
       "vmess",
       R"js({"security": "xtls", "xtlsSettings": {"fingerprint": "chrome120",
         "pinnedPeerCertSha256": "SgZ0QqPCj0b1g0rZK2wBOvHE-z_gvy4BSMxJpX6WHrE",
         "certificates": [{"certificateFile": "/etc/c.pem", "keyFile": "/etc/k.pem"},
                          {"certificate": ["C"]}],
         "echConfigList": "AEX+Df+/ECAw"}})js",
       "tls: true\nclient-fingerprint: chrome\n"
       "fingerprint: 4a067442a3c28f46f5834ad92b6c013af1c4fb3fe0bf2e0148cc49a57e961eb1\n"
       "ech-opts:\n  enable: true\n  config: AEX+Df+/ECAw\n",
       {"uTLS fingerprint \"chrome120\" has no exact mihomo equivalent; used \"chrome\"",
        "tlsSettings.certificates references the file \"/etc/c.pem\"; copy it next to the mihomo "
        "config and set \"certificate\" by hand",
        "tlsSettings.certificates holds a client certificate without its key; mihomo needs both "
        "and it was dropped"}},
      {"fingerprints mihomo lacks, undecodable pin and ECH, ECH by URL",
       "trojan",
       R"js({"security": "tls", "tlsSettings": {"serverName": "t", "fingerprint": "HelloGolang",
         "pinnedPeerCertSha256": "abcd", "echConfigList": "not base64!"}})js",
       "sni: t\nech-opts:\n  enable: true\n",
       {"uTLS fingerprint \"hellogolang\" has no mihomo equivalent and was dropped",
        "could not decode tlsSettings.pinnedPeerCertSha256 as a SHA-256 value; it was dropped",
        "could not decode tlsSettings.echConfigList; only ECH itself was enabled"}},
      {"ECH by URL, an unknown fingerprint",
       "vless",
       R"js({"security": "tls", "tlsSettings": {"fingerprint": "netscape",
         "echConfigList": "https://dns.example/dns-query"}})js",
       "tls: true\nech-opts:\n  enable: true\n",
       {"unknown uTLS fingerprint \"netscape\" was dropped",
        "tlsSettings.echConfigList points at a URL; mihomo will look the ECH config up in DNS "
        "instead"}},
      {"an unknown security is plaintext",
       "vless",
       R"js({"security": "ssl"})js",
       "",
       {"unknown security \"ssl\" was treated as plaintext"}},
  });
}

TEST(ConvertSecurity, Options) {
  Options o = udpOptions();
  o.SkipCertVerify = true;
  o.ClientFingerprint = "Safari";
  runTransportCases({{"the options fill in",
                      "vless",
                      R"js({"security": "tls", "tlsSettings": {}})js",
                      "tls: true\nskip-cert-verify: true\nclient-fingerprint: safari\n",
                      {}},
                     {"REALITY with the options",
                      "trojan",
                      reality(""),
                      "client-fingerprint: safari\nskip-cert-verify: true\nreality-opts:\n"
                      "  public-key: " +
                          std::string(kPBK) + "\n",
                      {}}},
                    o);
}

TEST(ConvertSecurity, Reality) {
  runTransportCases({
      {"aliases: password, serverNames, shortIds; no fingerprint gives chrome",
       "vless",
       R"js({"security": "reality", "realitySettings": {"password": ")js" + std::string(kPBK) +
           R"js(", "serverNames": ["a.example", "b.example"], "shortIds": ["", "AB12"],
           "spiderX": "/x", "mldsa65Verify": "key"},
         "tlsSettings": {"alpn": ["h2"]}})js",
       "tls: true\nservername: a.example\nclient-fingerprint: chrome\nreality-opts:\n"
       "  public-key: " +
           std::string(kPBK) + "\n  short-id: ab12\nalpn: [h2]\n",
       {"REALITY needs a uTLS fingerprint and none usable was given; \"chrome\" was used",
        "realitySettings.mldsa65Verify (post-quantum certificate verification) is not supported "
        "by mihomo and was dropped"}},
      {"blank security with realitySettings reads as REALITY; padded key re-encoded",
       "vmess",
       R"js({"realitySettings": {"publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw=",
         "serverName": "r", "shortId": "AB12", "fingerprint": "ios"}})js",
       "tls: true\nservername: r\nclient-fingerprint: ios\nreality-opts:\n  public-key: " +
           std::string(kPBK) + "\n  short-id: ab12\n",
       {}},
      {"trojan: sni key, no tls key",
       "trojan",
       reality(R"js(, "serverName": "r", "fingerprint": "golang")js"),
       "sni: r\nclient-fingerprint: chrome\nreality-opts:\n  public-key: " + std::string(kPBK) +
           "\n",
       {"uTLS fingerprint \"golang\" has no mihomo equivalent and was dropped",
        "REALITY needs a uTLS fingerprint and none usable was given; \"chrome\" was used"}},
  });
}

TEST(ConvertSecurity, RealityRefusals) {
  EXPECT_EQ(skipMessage("vless", R"js({"security": "reality"})js"),
            "security is REALITY but realitySettings is missing");
  EXPECT_EQ(skipMessage("vless", R"js({"security": "reality", "realitySettings":
    {"serverName": "r", "fingerprint": "chrome"}})js"),
            "realitySettings has no publicKey; mihomo would connect without REALITY");
  EXPECT_EQ(skipMessage("trojan", R"js({"security": "reality", "realitySettings":
    {"publicKey": "short"}})js"),
            "realitySettings.publicKey \"short\" is not a 32-byte X25519 key");
  EXPECT_EQ(skipMessage("vless", reality(R"js(, "shortId": "abc")js")),
            "realitySettings.shortId \"abc\" is not an even number of up to 16 hexadecimal digits");
  EXPECT_EQ(skipMessage("vless", reality(R"js(, "shortId": "0011223344556677aa")js")),
            "realitySettings.shortId \"0011223344556677aa\" is not an even number of up to 16 "
            "hexadecimal digits");
}

// ---- transports ------------------------------------------------------------------------

TEST(ConvertTransports, WebSocketAndHTTPUpgrade) {
  runTransportCases({
      {"early data in the path",
       "vless",
       R"js({"network": "ws", "wsSettings": {"path": "/ws?ed=2048"}})js",
       "network: ws\nws-opts:\n  path: /ws\n  max-early-data: 2048\n"
       "  early-data-header-name: Sec-WebSocket-Protocol\n",
       {}},
      {"a non-numeric ed stays in the path",
       "vless",
       R"js({"network": "ws", "wsSettings": {"path": "/ws?ed=abc"}})js",
       "network: ws\nws-opts:\n  path: /ws?ed=abc\n",
       {}},
      {"the rest of the query re-encoded in key order; the configured header name",
       "vmess",
       R"js({"network": "websocket", "websocketSettings": {"path": "/p?z=1&ed=4096&a=x%20y",
         "earlyDataHeaderName": " X-Early ", "maxEarlyData": 1, "useBrowserForwarding": true}})js",
       "network: ws\nws-opts:\n  path: /p?a=x+y&z=1\n  max-early-data: 4096\n"
       "  early-data-header-name: X-Early\n",
       {"wsSettings.useBrowserForwarding has no mihomo equivalent and was dropped"}},
      {"a Host header with an empty host goes last as Host",
       "trojan",
       R"js({"network": "ws", "security": "tls", "tlsSettings": {"serverName": "t"},
         "wsSettings": {"path": "/w", "host": "", "maxEarlyData": 512,
           "headers": {"host": " h.example ", "User-Agent": "ua", "X-Empty": " "}}})js",
       "sni: t\nnetwork: ws\nws-opts:\n  path: /w\n  headers:\n    User-Agent: ua\n"
       "    Host: h.example\n  max-early-data: 512\n  early-data-header-name: "
       "Sec-WebSocket-Protocol\n",
       {}},
      {"the host field wins over a Host header",
       "vless",
       R"js({"network": "ws", "wsSettings": {"host": "field.example", "headers": {"Host": "hdr.example"}}})js",
       "network: ws\nws-opts:\n  headers:\n    Host: field.example\n",
       {}},
      {"HTTP upgrade",
       "vless",
       R"js({"network": "httpupgrade", "httpupgradeSettings": {"path": "/up", "host": "u.example",
         "headers": {"A": "1"}}})js",
       "network: ws\nws-opts:\n  path: /up\n  headers:\n    A: '1'\n    Host: u.example\n"
       "  v2ray-http-upgrade: true\n",
       {}},
      {"HTTP upgrade without settings",
       "trojan",
       R"js({"network": "httpupgrade", "security": "tls"})js",
       "network: ws\nws-opts:\n  v2ray-http-upgrade: true\n",
       {}},
  });
}

TEST(ConvertTransports, RawTCPHTTP2GRPC) {
  runTransportCases({
      {"raw TCP without a header writes no network",
       "vless",
       R"js({"network": "raw", "rawSettings": {"header": {"type": "none"}}})js",
       "",
       {}},
      {"HTTP masquerade: rawSettings over tcpSettings",
       "vmess",
       R"js({"network": "tcp", "tcpSettings": {"header": {"type": "srtp"}},
         "rawSettings": {"header": {"type": "HTTP", "request": {"method": " GET ",
           "path": ["/a", "/b"], "headers": {"Host": ["h1", "h2"], "Accept": [], "Connection": "keep-alive"}}}}})js",
       "network: http\nhttp-opts:\n  method: GET\n  path: [/a, /b]\n  headers:\n"
       "    Connection: [keep-alive]\n    Host: [h1, h2]\n",
       {}},
      {"HTTP masquerade without a request: Xray's path /",
       "vless",
       R"js({"tcpSettings": {"header": {"type": "http"}}})js",
       "network: http\nhttp-opts:\n  path: [/]\n",
       {}},
      {"HTTP/2 over TLS",
       "vless",
       R"js({"network": "http", "security": "tls", "tlsSettings": {"serverName": "s"},
         "httpSettings": {"host": ["a.example", " "], "path": " /h2 ", "method": "put"}})js",
       "tls: true\nservername: s\nnetwork: h2\nh2-opts:\n  host: [a.example]\n  path: /h2\n",
       {}},
      {"HTTP/2 without a host takes the server name; method and headers warned",
       "vmess",
       R"js({"network": "h2", "security": "tls", "tlsSettings": {"serverName": "sni.example"},
         "httpSettings": {"path": "/x", "method": "GET", "headers": {"A": "1"}}})js",
       "tls: true\nservername: sni.example\nnetwork: h2\nh2-opts:\n  host: [sni.example]\n"
       "  path: /x\n",
       {"httpSettings.method \"GET\" is not configurable in mihomo's h2-opts and was dropped",
        "httpSettings.headers has no mihomo equivalent for the h2 transport and was dropped"}},
      {"HTTP/2 without TLS warns; the host falls back to the server",
       "vless",
       R"js({"network": "h2"})js",
       "network: h2\nh2-opts:\n  host: [s.example]\n",
       {"the h2 transport without TLS is unusual; mihomo requires TLS for h2"}},
      {"gRPC from gunSettings",
       "vless",
       R"js({"network": "gun", "gunSettings": {"serviceName": "svc", "user_agent": " ua "}})js",
       "network: grpc\ngrpc-opts:\n  grpc-service-name: svc\n  grpc-user-agent: ua\n",
       {}},
      {"gRPC without settings", "vmess", R"js({"network": "grpc"})js", "network: grpc\n", {}},
      {"mKCP without settings", "vmess", R"js({"network": "kcp"})js", "network: mkcp\n", {}},
  });
}

TEST(ConvertTransports, XHTTP) {
  runTransportCases({
      {"every option in order, extra resolved, host from the headers",
       "vless",
       R"js({"network": "splithttp", "security": "tls", "tlsSettings": {"serverName": "x"},
         "splithttpSettings": {"path": "/up", "mode": "Packet-Up", "host": "",
           "extra": {"path": "/ignored", "headers": {"Host": "cdn.example", "X-Real": "1"},
             "noGRPCHeader": true, "xPaddingBytes": "1000-100", "xPaddingObfsMode": true,
             "xPaddingKey": "k", "xPaddingHeader": "X-Pad", "xPaddingPlacement": "queryInHeader",
             "xPaddingMethod": "tokenish", "uplinkHTTPMethod": "get", "sessionIDPlacement": "cookie",
             "sessionIDKey": "sid", "sessionIDTable": "abc", "sessionIDLength": "8-16",
             "seqPlacement": "header", "seqKey": "seq", "uplinkDataPlacement": "header",
             "uplinkDataKey": "d", "uplinkChunkSize": 1024, "scMaxEachPostBytes": "500000-1000000",
             "scMinPostsIntervalMs": 30, "noSSEHeader": true, "scMaxBufferedPosts": 30,
             "scStreamUpServerSecs": "20-80",
             "xmux": {"maxConcurrency": "16-32", "cMaxLifetimeMs": 1000, "hKeepAlivePeriod": 30}}}})js",
       "tls: true\nservername: x\nnetwork: xhttp\nxhttp-opts:\n  path: /up\n  mode: packet-up\n"
       "  host: cdn.example\n  headers:\n    X-Real: '1'\n  no-grpc-header: true\n"
       "  x-padding-bytes: 100-1000\n  x-padding-obfs-mode: true\n  x-padding-key: k\n"
       "  x-padding-header: X-Pad\n  x-padding-placement: queryInHeader\n"
       "  x-padding-method: tokenish\n  uplink-http-method: GET\n  session-placement: cookie\n"
       "  session-key: sid\n  session-table: abc\n  session-length: 8-16\n"
       "  seq-placement: header\n  seq-key: seq\n  uplink-data-placement: header\n"
       "  uplink-data-key: d\n  uplink-chunk-size: '1024'\n"
       "  sc-max-each-post-bytes: 500000-1000000\n  sc-min-posts-interval-ms: '30'\n"
       "  reuse-settings:\n    max-concurrency: 16-32\n    h-keep-alive-period: 30\n",
       {"xhttp noSSEHeader has no mihomo equivalent and was dropped",
        "xhttp scMaxBufferedPosts is a server-side option and was dropped",
        "xhttp scStreamUpServerSecs is a server-side option and was dropped",
        "xmux cMaxLifetimeMs has no mihomo equivalent and was dropped"}},
      {"without settings: mode auto",
       "vless",
       R"js({"network": "xhttp"})js",
       "network: xhttp\nxhttp-opts:\n  mode: auto\n",
       {}},
      {"a download leg over gRPC warns but keeps its server, port and TLS",
       "vless",
       reality(R"js(, "fingerprint": "chrome"}, "network": "xhttp", "xhttpSettings": {"path": "/u",
         "downloadSettings": {"address": "[2001:db8::5]", "port": 8443, "network": "grpc",
           "security": "tls", "tlsSettings": {"serverName": "dl.example", "alpn": ["h2"],
             "allowInsecure": true, "fingerprint": "chrome120"}})js"),
       "tls: true\nclient-fingerprint: chrome\nreality-opts:\n  public-key: " + std::string(kPBK) +
           "\nnetwork: xhttp\nxhttp-opts:\n  path: /u\n  mode: auto\n  download-settings:\n"
           "    server: 2001:db8::5\n    port: 8443\n    tls: true\n    servername: dl.example\n"
           "    alpn: [h2]\n    skip-cert-verify: true\n    client-fingerprint: chrome\n",
       {"downloadSettings uses the grpc transport, which mihomo only supports as xhttp here"}},
      {"a plain download leg under TLS says tls: false; its XHTTP keys are copied",
       "vless",
       R"js({"network": "xhttp", "security": "tls", "xhttpSettings": {"mode": "stream-up",
         "downloadSettings": {"address": "d", "port": 80, "network": "xhttp",
           "xhttpSettings": {"path": "/down", "host": "d.example", "mode": "stream-one",
             "headers": {"A": "1"}, "xmux": {"maxConnections": 4}}}}})js",
       "tls: true\nnetwork: xhttp\nxhttp-opts:\n  mode: stream-up\n  download-settings:\n"
       "    server: d\n    port: 80\n    path: /down\n    host: d.example\n    headers:\n"
       "      A: '1'\n    reuse-settings:\n      max-connections: '4'\n    tls: false\n",
       {}},
      {"a REALITY download leg",
       "vless",
       R"js({"network": "xhttp", "xhttpSettings": {"downloadSettings": {"address": "d",
         "security": "reality", "realitySettings": {"serverName": "r", "publicKey": ")js" +
           std::string(kPBK) + R"js(", "shortId": "01", "fingerprint": "firefox"}}}})js",
       "network: xhttp\nxhttp-opts:\n  mode: auto\n  download-settings:\n    server: d\n"
       "    tls: true\n    servername: r\n    reality-opts:\n      public-key: " +
           std::string(kPBK) + "\n      short-id: '01'\n    client-fingerprint: firefox\n",
       {}},
  });
}

TEST(ConvertTransports, XHTTPRefusals) {
  auto xhttp = [](std::string_view settings) {
    return R"js({"network": "xhttp", "xhttpSettings": )js" + std::string(settings) + "}";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"js({"mode": "stream"})js", "unsupported xhttp mode \"stream\""},
      {R"js({"mode": "stream-up", "uplinkHTTPMethod": "get"})js",
       "uplinkHTTPMethod GET is only valid in packet-up mode"},
      {R"js({"xPaddingPlacement": "body"})js", "unsupported xPaddingPlacement \"body\""},
      {R"js({"xPaddingPlacement": "Cookie"})js", "unsupported xPaddingPlacement \"Cookie\""},
      {R"js({"xPaddingMethod": "zeros"})js", "unsupported xPaddingMethod \"zeros\""},
      {R"js({"sessionIDPlacement": "body"})js", "unsupported sessionIDPlacement \"body\""},
      {R"js({"seqPlacement": "body"})js", "unsupported seqPlacement \"body\""},
      {R"js({"uplinkDataPlacement": "query"})js", "unsupported uplinkDataPlacement \"query\""},
      {R"js({"uplinkDataPlacement": "cookie"})js",
       "uplinkDataPlacement \"cookie\" is only valid in packet-up mode"},
      {R"js({"downloadSettings": {"xhttpSettings": {"mode": "x"}}})js",
       "downloadSettings: unsupported xhttp mode \"x\""},
      {R"js({"downloadSettings": {"security": "reality", "realitySettings": {"publicKey": "pk"}}})js",
       "downloadSettings: realitySettings.publicKey \"pk\" is not a 32-byte X25519 key"},
  };
  for (const auto& [settings, message] : cases) {
    EXPECT_EQ(skipMessage("vless", xhttp(settings)), message) << settings;
  }
}

TEST(ConvertTransports, CombinationsTheCoreCannotSpeak) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"vless", R"js({"network": "quic"})js",
       "mihomo has no QUIC transport for the V2Ray-family protocols"},
      {"vmess", R"js({"network": "hysteria"})js",
       "the Xray Hysteria transport carries vmess inside a Hysteria tunnel, which mihomo cannot "
       "express; use a standalone hysteria2 outbound instead"},
      {"vmess", R"js({"network": "xhttp"})js",
       "mihomo does not support the xhttp transport for vmess"},
      {"trojan", R"js({"network": "h2"})js", "mihomo does not support the h2 transport for trojan"},
      {"trojan", R"js({"network": "kcp"})js",
       "mihomo does not support the kcp transport for trojan"},
      {"vless", R"js({"network": "kcp"})js", "mihomo does not support the kcp transport for vless"},
      {"vless", R"js({"network": "carrier-pigeon"})js",
       "mihomo does not support the carrier-pigeon transport for vless"},
      {"trojan", R"js({"tcpSettings": {"header": {"type": "http"}}})js",
       "mihomo does not support the HTTP masquerade over raw TCP for trojan"},
      {"vless", R"js({"tcpSettings": {"header": {"type": "srtp"}}})js",
       "unsupported raw header type \"srtp\""},
  };
  for (const auto& [protocol, stream, message] : cases) {
    EXPECT_EQ(skipMessage(protocol, stream), message) << protocol << " " << stream;
  }
}

}  // namespace
}  // namespace tev::convert::testing
