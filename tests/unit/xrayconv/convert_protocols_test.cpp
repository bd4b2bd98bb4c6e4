// The protocols: one Xray outbound in, the exact mihomo proxy maps out (compared
// as emitted YAML, so that key order counts), with the warnings it gave.
#include "convert_util.h"

namespace tev::convert::testing {
namespace {

// One table row for runProtocolCases: a single Xray outbound as JSON text and everything its
// conversion must produce, with no refusal allowed.
struct ProtocolCase {
  // Passed to SCOPED_TRACE, so a failing expectation names the case it came from.
  std::string name;
  // May hold the markers @UUID, @PBK, @WGPRIV and @WGPUB when the table goes through filled().
  std::string outbound;
  std::string yaml;                   // every proxy, one YAML document each, joined by "---\n"
  // Compared with the whole warning list by EXPECT_EQ, so a repeated warning must be listed once
  // for each time it is given.
  std::vector<std::string> warnings;  // in order
};

// Runs every case with udpOptions() unless told otherwise, and checks four things: no refusal
// messages, the exact YAML, the exact warnings, and the Converted count.
void runProtocolCases(const std::vector<ProtocolCase>& cases,
                      const Options& options = udpOptions()) {
  for (const ProtocolCase& c : cases) {
    // The trace stays active for the rest of this loop iteration, so every failure below is
    // labelled with the case name.
    SCOPED_TRACE(c.name);
    // Converts one outbound on its own; the multi-outbound and chaining behaviour is tested
    // separately through convertText.
    Result r = convertOutbound(c.outbound, options);
    // messages(r, true) is also where skipMessage reads refusals from, so here it must be empty;
    // diagnosticsText prints everything that was reported if it is not.
    EXPECT_TRUE(messages(r, true).empty()) << diagnosticsText(r);
    // Every proxy is emitted to YAML and the results are concatenated, so one string comparison
    // covers proxy order, key order and quoting.
    std::string got;
    for (std::size_t i = 0; i < r.Proxies.size(); ++i) {
      // The separator goes only between documents. With one proxy there is no "---", and with
      // three there are two separators and no trailing one.
      got += (i ? "---\n" : "") + yamlOf(r.Proxies[i]);
    }
    // This is a plain string comparison, so a reordered key or a change in quoting style (for
    // example 'multi #2' or '::/0') fails the case.
    EXPECT_EQ(got, c.yaml);
    // Warnings are compared as an ordered vector, both by content and by position.
    EXPECT_EQ(messages(r, false), c.warnings);
    // Each emitted proxy must be counted as converted. A proxy that was added without being
    // counted, or counted without being added, breaks this equality.
    EXPECT_EQ(r.Converted, static_cast<int>(r.Proxies.size()));
  }
}

// Converts `outbound` and returns the one skip message it gave.
std::string skipMessage(std::string_view outbound) {
  // Called without options, so the refusal is produced under convertOutbound's default options
  // rather than under udpOptions().
  Result r = convertOutbound(outbound);
  // On failure this prints the first proxy that should not exist, which usually shows which check
  // let the outbound through.
  EXPECT_TRUE(r.Proxies.empty()) << (r.Proxies.empty() ? "" : yamlOf(r.Proxies[0]));
  // Exactly one skip is expected, because each call passes a single outbound.
  EXPECT_EQ(r.Skipped, 1);
  // Only the refusal messages are taken; warnings given before the refusal do not affect the count
  // below.
  std::vector<std::string> m = messages(r, true);
  EXPECT_EQ(m.size(), 1u) << diagnosticsText(r);
  // Returns an empty string instead of indexing an empty vector, so the caller's EXPECT_EQ fails
  // by showing the expected message rather than crashing.
  return m.empty() ? std::string() : m[0];
}

// Substituted for @PBK in REALITY cases, both in the input JSON and in the expected public-key
// line.
constexpr std::string_view kPublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
// Substituted for @UUID; the VLESS cases pass it padded with spaces (" @UUID ") to check that ids
// are trimmed.
constexpr std::string_view kUUID = "b831381d-6324-4d53-ad4f-8cda48b3d1a4";
// WireGuard keys: standard base64 of 32 bytes.
constexpr std::string_view kWGPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
// Also used as a peer's preSharedKey in one case, since that field takes a key of the same form.
constexpr std::string_view kWGPublic = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// Replaces every occurrence of each marker in turn. This is a textual substitution that runs
// before the JSON is parsed, so markers can sit inside strings or keys.
std::string fill(std::string text) {
  // Each std::pair deduces to a const char* marker and a string_view value, which is why the
  // marker's length is taken through a string_view below.
  for (auto [from, to] : {std::pair{"@UUID", kUUID}, std::pair{"@PBK", kPublicKey},
                          std::pair{"@WGPRIV", kWGPrivate}, std::pair{"@WGPUB", kWGPublic}}) {
    // Every search starts again from position 0. This only ends because none of the four
    // replacement values contains a marker; a value containing its own marker would loop forever.
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
      text.replace(at, std::string_view(from).size(), to);
    }
  }
  return text;
}

// Takes the table by value and returns the filled copy. Only outbound and yaml are filled;
// warnings are left untouched, so a marker in a warning stays literal.
std::vector<ProtocolCase> filled(std::vector<ProtocolCase> cases) {
  for (ProtocolCase& c : cases) {
    c.outbound = fill(c.outbound);
    c.yaml = fill(c.yaml);
  }
  return cases;
}

// The cases cover REALITY, flat settings, bare TLS, several servers and users, and post-quantum
// encryption.
TEST(ConvertProtocols, VLESS) {
  // The expectations show several rules. The flow xtls-rprx-vision-udp443 is written as
  // xtls-rprx-vision. A bracketed IPv6 address loses its brackets. The string port "8080" and the
  // padded id are accepted. An untagged outbound is named vless-a.example:443. Users without a
  // flow inherit the flat "xtls-rprx-vision", while "none" clears it. The seed warning is given
  // once, but the mux warning is given once per proxy, three times.
  runProtocolCases(filled({
      {"REALITY with vision over raw TCP",
       R"js({"tag": "hk", "protocol": "vless",
         "settings": {"vnext": [{"address": "1.2.3.4", "port": 443, "users": [
           {"id": "@UUID", "flow": "xtls-rprx-vision-udp443", "encryption": "none"}]}]},
         "streamSettings": {"network": "tcp", "security": "reality",
           "realitySettings": {"serverName": "www.microsoft.com", "fingerprint": "chrome",
             "publicKey": "@PBK", "shortId": "6ba85179e30d4fc2", "spiderX": "/"}}})js",
       "name: hk\ntype: vless\nserver: 1.2.3.4\nport: 443\nuuid: @UUID\n"
       "flow: xtls-rprx-vision\nudp: true\ntls: true\nservername: www.microsoft.com\n"
       "client-fingerprint: chrome\nreality-opts:\n  public-key: @PBK\n"
       "  short-id: 6ba85179e30d4fc2\n",
       {}},
      {"flat settings, security none, no TLS key",
       R"js({"tag": "plain", "protocol": "vless",
         "settings": {"address": "[2001:db8::1]", "port": "8080", "id": " @UUID "},
         "streamSettings": {"security": "none"}})js",
       "name: plain\ntype: vless\nserver: 2001:db8::1\nport: 8080\nuuid: @UUID\nudp: true\n",
       {}},
      {"TLS without tlsSettings: tls only, no SNI",
       R"js({"protocol": "vless", "settings": {"vnext": [{"address": "a.example", "port": 443,
         "users": [{"id": "@UUID"}]}]}, "streamSettings": {"security": "tls"}})js",
       "name: vless-a.example:443\ntype: vless\nserver: a.example\nport: 443\nuuid: @UUID\n"
       "udp: true\ntls: true\n",
       {}},
      {"two servers of two users each, flat flow inherited, seed and mux warned",
       R"js({"tag": "multi", "protocol": "vless",
         "settings": {"flow": "xtls-rprx-vision", "seed": "s",
           "vnext": [{"address": "a", "port": 1, "users": [{"id": "u1"}, {"id": "u2", "flow": "none"}]},
                     {"address": "b", "port": 2, "users": [{"id": "u3"}]}]},
         "mux": {"enabled": true, "xudpConcurrency": 8}})js",
       "name: multi\ntype: vless\nserver: a\nport: 1\nuuid: u1\nflow: xtls-rprx-vision\n"
       "udp: true\npacket-encoding: xudp\n---\n"
       "name: 'multi #2'\ntype: vless\nserver: a\nport: 1\nuuid: u2\nudp: true\n"
       "packet-encoding: xudp\n---\n"
       "name: 'multi #3'\ntype: vless\nserver: b\nport: 2\nuuid: u3\nflow: xtls-rprx-vision\n"
       "udp: true\npacket-encoding: xudp\n",
       {"vless \"seed\" has no mihomo equivalent and was dropped",
        "mux.cool is enabled but mihomo does not implement it; only the XUDP packet encoding was "
        "carried over",
        "mux.cool is enabled but mihomo does not implement it; only the XUDP packet encoding was "
        "carried over",
        "mux.cool is enabled but mihomo does not implement it; only the XUDP packet encoding was "
        "carried over"}},
      {"post-quantum encryption written unchanged",
       R"js({"tag": "pq", "protocol": "vless", "settings": {"vnext": [{"address": "h", "port": 443,
         "users": [{"id": "@UUID", "encryption":
           "mlkem768x25519plus.native.0rtt.100-111-1111.75-0-111.50-0-3333.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]}]}})js",
       "name: pq\ntype: vless\nserver: h\nport: 443\nuuid: @UUID\n"
       "encryption: mlkem768x25519plus.native.0rtt.100-111-1111.75-0-111.50-0-3333."
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nudp: true\n",
       {}},
  }));
}

// Each row is the settings object only. The loop below wraps it in a vless outbound, so every
// refusal comes from the settings alone.
TEST(ConvertProtocols, VLESSRefusals) {
  struct Refusal {
    // message must be the single refusal text, word for word.
    std::string settings, message;
  };
  // A 43-character key that is appended to each encryption string that must get past key parsing,
  // so that the later checks on padding are the ones reached.
  const std::string key(43, 'A');
  // The rows move through the encryption string one field at a time: the method name, the mode,
  // the client rtt field, the server key, the key's base64 form and length, and finally the
  // padding parameters. Each row is valid up to the field it breaks.
  const std::vector<Refusal> cases = {
      {R"js({"vnext": []})js", "the vless outbound has no server"},
      {R"js({"vnext": [{"address": "h", "port": 443, "users": [{"id": " "}]}]})js",
       "the vless outbound has no user id"},
      {R"js({"address": "h", "port": 443, "id": "x", "flow": "xtls-rprx-direct"})js",
       "mihomo only supports the xtls-rprx-vision flow, not \"xtls-rprx-direct\""},
      {R"js({"address": "h", "port": 443, "id": "x", "encryption": "aes"})js",
       "unsupported vless encryption \"aes\": mihomo only implements mlkem768x25519plus"},
      {R"js({"address": "h", "port": 443, "id": "x", "encryption": "mlkem768x25519plus.fast.0rtt.k"})js",
       "invalid vless encryption \"mlkem768x25519plus.fast.0rtt.k\": mode must be native, xorpub "
       "or random"},
      {R"js({"address": "h", "port": 443, "id": "x", "encryption": "mlkem768x25519plus.native.600s.k"})js",
       "invalid vless encryption \"mlkem768x25519plus.native.600s.k\": the client field takes "
       "1rtt or 0rtt, not \"600s\" (a value like \"600s\" belongs in the server's decryption "
       "field)"},
      {R"js({"address": "h", "port": 443, "id": "x", "encryption": "mlkem768x25519plus.native.1rtt.100-35-35"})js",
       "invalid vless encryption \"mlkem768x25519plus.native.1rtt.100-35-35\": no server key "
       "found"},
      {R"js({"address": "h", "port": 443, "id": "x", "encryption": "mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAAAAAA"})js",
       "invalid vless encryption \"mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAAAAAA\": key "
       "\"AAAAAAAAAAAAAAAA...\" decodes to 18 bytes, expected 32 or 1184"},
      {R"js({"address": "h", "port": 443, "id": "x", "encryption": "mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAA+/=="})js",
       "invalid vless encryption \"mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAA+/==\": key "
       "\"AAAAAAAAAAAAAAAA...\" is not raw-URL base64"},
      {R"js({"address": "h", "port": 443, "id": "x", "encryption": "mlkem768x25519plus.native.1rtt.99-35-35.)js" +
           key + "\"}",
       "invalid vless encryption \"mlkem768x25519plus.native.1rtt.99-35-35." + key +
           "\": the first padding parameter \"99-35-35\" must be at least 100-35-35"},
      {R"js({"address": "h", "port": 443, "id": "x", "encryption": "mlkem768x25519plus.native.1rtt.100-x-35.)js" +
           key + "\"}",
       "invalid vless encryption \"mlkem768x25519plus.native.1rtt.100-x-35." + key +
           "\": padding parameter \"100-x-35\" is not numeric"},
      {R"js({"address": "h", "port": 443, "id": "x", "encryption": "mlkem768x25519plus.native.1rtt.100-35.)js" +
           key + "\"}",
       "invalid vless encryption \"mlkem768x25519plus.native.1rtt.100-35." + key +
           "\": padding parameter \"100-35\" must have the form a-b-c"},
      {R"js({"address": "h", "port": 443, "id": "x", "encryption": "mlkem768x25519plus.native.1rtt.100-35-60000.1-1-1.1-1-5554.)js" +
           key + "\"}",
       "invalid vless encryption \"mlkem768x25519plus.native.1rtt.100-35-60000.1-1-1.1-1-5554." +
           key + "\": the total padding length must not exceed 65553"},
  };
  // The settings text is spliced between the fixed head and a closing brace, so each row must be a
  // complete JSON object.
  for (const Refusal& c : cases) {
    // The settings are streamed into the failure message, because the expected messages alone do
    // not always make clear which row failed.
    EXPECT_EQ(skipMessage(R"js({"protocol": "vless", "settings": )js" + c.settings + "}"),
              c.message)
        << c.settings;
  }
  // 65553 exactly is allowed.
  Result r = convertOutbound(
      R"js({"protocol": "vless", "settings": {"address": "h", "port": 443, "id": "x", "encryption": "mlkem768x25519plus.native.1rtt.100-35-60000.1-1-1.1-1-5553.)js" +
      key + "\"}}");
  // This pairs with the last refusal row. Changing the final padding parameter from 5554 to 5553
  // is enough to bring the total down to the 65553 limit, so the boundary is pinned from both
  // sides.
  EXPECT_EQ(r.Proxies.size(), 1u) << diagnosticsText(r);
}

// VMess cases covering WebSocket over TLS, flat user keys, and the mKCP transport.
TEST(ConvertProtocols, VMess) {
  // The expectations show several rules. The aes-128-cfb security becomes cipher auto. The
  // AuthenticatedLength experiment becomes authenticated-length, while NoTerminationSignal is
  // dropped with a warning. The alpn string "h2, http/1.1" is split into a list. The fingerprint
  // "Firefox" and the header "WeChat-Video" are lowercased. The alias alterid is accepted. The kcp
  // seed is trimmed. readBufferSize is dropped with a warning.
  runProtocolCases(filled({
      {"WebSocket over TLS, legacy cipher becomes auto, experiments",
       R"js({"tag": "vm", "protocol": "vmess",
         "settings": {"vnext": [{"address": "v.example", "port": "8443", "users": [
           {"id": "@UUID", "alterId": 0, "security": "aes-128-cfb",
            "experiments": "AuthenticatedLength|NoTerminationSignal"}]}]},
         "streamSettings": {"network": "ws", "security": "tls",
           "tlsSettings": {"serverName": "cdn.example", "alpn": "h2, http/1.1", "fingerprint": "Firefox"},
           "wsSettings": {"path": "/ray"}}})js",
       "name: vm\ntype: vmess\nserver: v.example\nport: 8443\nuuid: @UUID\nalterId: 0\n"
       "cipher: auto\nauthenticated-length: true\nudp: true\ntls: true\nservername: cdn.example\n"
       "alpn: [h2, http/1.1]\nclient-fingerprint: firefox\nnetwork: ws\nws-opts:\n  path: /ray\n",
       {"the vmess NoTerminationSignal experiment has no mihomo equivalent and was dropped"}},
      {"flat keys, kept cipher, alterid alias",
       R"js({"tag": "vm2", "protocol": "vmess", "settings": {"vnext": [{"address": "h", "port": 80,
         "users": [{"id": "x", "alterid": 4, "security": "CHACHA20-POLY1305"}]}]}})js",
       "name: vm2\ntype: vmess\nserver: h\nport: 80\nuuid: x\nalterId: 4\n"
       "cipher: chacha20-poly1305\nudp: true\n",
       {}},
      {"mKCP under mihomo's name",
       R"js({"tag": "kcp", "protocol": "vmess", "settings": {"address": "h", "port": 80, "id": "x"},
         "streamSettings": {"network": "mkcp", "kcpSettings": {"mtu": 1350, "tti": 20,
           "uplinkCapacity": 5, "downlinkCapacity": 20, "congestion": true, "seed": " s ",
           "header": {"type": "WeChat-Video"}, "readBufferSize": 2}}})js",
       "name: kcp\ntype: vmess\nserver: h\nport: 80\nuuid: x\nalterId: 0\ncipher: auto\n"
       "udp: true\nnetwork: mkcp\nmkcp-opts:\n  mtu: 1350\n  tti: 20\n  uplink-capacity: 5\n"
       "  downlink-capacity: 20\n  congestion: true\n  seed: s\n  header: wechat-video\n",
       {"kcpSettings read/write buffer sizes use different units in mihomo and were dropped"}},
  }));
}

// Trojan cases: TLS given explicitly, TLS absent, and a tlsSettings block under security none.
TEST(ConvertProtocols, Trojan) {
  // For trojan, TLS is written as sni and skip-cert-verify without a tls key, and " pw " is
  // trimmed. Both the flow and the mux are dropped with warnings; the mux warning here differs
  // from the VLESS one because no XUDP encoding is carried over. In the third case, security none
  // still writes the SNI and ALPN from the tlsSettings block, and only the gRPC service name
  // survives.
  runProtocolCases(filled({
      {"TLS implicit: sni, no tls key; flow and mux warned",
       R"js({"tag": "tj", "protocol": "trojan",
         "settings": {"servers": [{"address": "t.example", "port": 443, "password": " pw ",
           "flow": "xtls-rprx-vision"}]},
         "mux": {"enabled": true, "xudpConcurrency": 8},
         "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "sni.example",
           "allowInsecure": true}}})js",
       "name: tj\ntype: trojan\nserver: t.example\nport: 443\npassword: pw\nudp: true\n"
       "sni: sni.example\nskip-cert-verify: true\n",
       {"trojan flow \"xtls-rprx-vision\" has no mihomo equivalent and was dropped",
        "mux.cool is enabled but mihomo does not implement it; it was dropped"}},
      {"security none without TLS settings still converts, with a warning",
       R"js({"tag": "tj2", "protocol": "trojan",
         "settings": {"address": "t", "port": 443, "password": "p"}})js",
       "name: tj2\ntype: trojan\nserver: t\nport: 443\npassword: p\nudp: true\n",
       {"the source has no TLS layer, but mihomo always uses TLS for this protocol"}},
      {"security none with a tlsSettings block writes its SNI and ALPN",
       R"js({"tag": "tj3", "protocol": "trojan",
         "settings": {"address": "t", "port": 443, "password": "p"},
         "streamSettings": {"security": "none", "network": "grpc",
           "tlsSettings": {"serverName": "s", "alpn": ["h2"]},
           "grpcSettings": {"serviceName": " svc ", "multiMode": true, "authority": "a"}}})js",
       "name: tj3\ntype: trojan\nserver: t\nport: 443\npassword: p\nudp: true\nsni: s\n"
       "alpn: [h2]\nnetwork: grpc\ngrpc-opts:\n  grpc-service-name: svc\n",
       {"grpcSettings.multiMode has no mihomo equivalent; the node will use single mode",
        "grpcSettings.authority has no mihomo equivalent and was dropped"}},
  }));
}

// The Shadowsocks table uses no markers, so it is passed without filled().
TEST(ConvertProtocols, Shadowsocks) {
  // The password " k== " keeps its spaces and is quoted, unlike the trimmed ids and passwords of
  // the other protocols, and an empty password is kept as ''. Xray method spellings are mapped to
  // mihomo ones, with plain becoming none. The alias protocol "ss" still gives names starting with
  // ss-. UoTVersion 3 is dropped, yet udp-over-tcp remains true.
  runProtocolCases({
      {"2022 method unchanged, UoT, dropped transport",
       R"js({"tag": "ss", "protocol": "shadowsocks",
         "settings": {"servers": [{"address": "s", "port": 8388, "method": "2022-blake3-aes-128-gcm",
           "password": " k== ", "uot": true, "UoTVersion": 2}]},
         "streamSettings": {"network": "ws"}})js",
       "name: ss\ntype: ss\nserver: s\nport: 8388\ncipher: 2022-blake3-aes-128-gcm\n"
       "password: ' k== '\nudp: true\nudp-over-tcp: true\nudp-over-tcp-version: 2\n",
       {"shadowsocks ignores streamSettings; the ws transport was dropped"}},
      {"Xray's method names in mihomo's spelling; an empty password is kept",
       R"js({"protocol": "ss", "settings": {"address": "s", "port": 1, "method": "ChaCha20-Poly1305",
         "password": ""}})js",
       "name: ss-s:1\ntype: ss\nserver: s\nport: 1\ncipher: chacha20-ietf-poly1305\npassword: ''\n"
       "udp: true\n",
       {}},
      {"plain is none; xchacha; the ss- type in names; UoT version mihomo refuses",
       R"js({"protocol": "shadowsocks", "settings": {"servers": [
         {"address": "a", "port": 1, "method": "plain", "password": "p"},
         {"address": "b", "port": 2, "method": "xchacha20-poly1305", "password": "p", "uot": true, "UoTVersion": 3}]}})js",
       "name: ss-a:1\ntype: ss\nserver: a\nport: 1\ncipher: none\npassword: p\nudp: true\n---\n"
       "name: ss-b:2\ntype: ss\nserver: b\nport: 2\ncipher: xchacha20-ietf-poly1305\npassword: p\n"
       "udp: true\nudp-over-tcp: true\n",
       {"shadowsocks UoTVersion 3 is not 1 or 2, which mihomo refuses; it was dropped"}},
  });
  // A missing method is refused in the same way as an unknown one, with the empty name shown in
  // the quotes.
  EXPECT_EQ(skipMessage(R"js({"protocol": "shadowsocks", "settings": {"address": "s", "port": 1,
    "password": "p"}})js"),
            "unsupported shadowsocks method \"\"");
  // An unknown method name refuses the whole outbound instead of being passed through unchanged.
  EXPECT_EQ(skipMessage(R"js({"protocol": "shadowsocks", "settings": {"address": "s", "port": 1,
    "method": "aes-512-gcm", "password": "p"}})js"),
            "unsupported shadowsocks method \"aes-512-gcm\"");
}

// SOCKS and HTTP cases covering credentials, TLS, flat keys and headers.
TEST(ConvertProtocols, SocksAndHTTP) {
  // The expectations show that the protocol socks5 yields names starting with socks5-, that HTTP
  // proxies get no udp line, and that the SNI " h.example " is trimmed. Headers are sorted in byte
  // order, so uppercase names come before lowercase ones, and the blank-valued X-a is dropped
  // without a warning.
  runProtocolCases({
      {"socks with credentials over TLS",
       R"js({"tag": "s5", "protocol": "socks", "settings": {"servers": [{"address": "s", "port": 1080,
         "users": [{"user": " u ", "pass": "p"}]}]},
         "streamSettings": {"security": "tls", "tlsSettings": {"allowInsecure": true}}})js",
       "name: s5\ntype: socks5\nserver: s\nport: 1080\nusername: u\npassword: p\nudp: true\n"
       "tls: true\nskip-cert-verify: true\n",
       {}},
      {"socks without users, flat keys, type in the name",
       R"js({"protocol": "socks5", "settings": {"address": "10.0.0.1", "port": 1080}})js",
       "name: socks5-10.0.0.1:1080\ntype: socks5\nserver: 10.0.0.1\nport: 1080\nudp: true\n",
       {}},
      {"http with TLS, SNI and headers in byte order, no udp",
       R"js({"tag": "web", "protocol": "http", "settings": {"servers": [{"address": "h", "port": 3128,
         "users": [{"username": "u", "password": "p"}],
         "headers": {"X-b": "2", "User-Agent": "ua", "X-a": " ", "Accept": "*/*"}}]},
         "streamSettings": {"security": "tls", "tlsSettings": {"serverName": " h.example "}}})js",
       "name: web\ntype: http\nserver: h\nport: 3128\nusername: u\npassword: p\ntls: true\n"
       "sni: h.example\nheaders:\n  Accept: '*/*'\n  User-Agent: ua\n  X-b: '2'\n",
       {}},
  });
}

// WireGuard cases: a single peer written flat, several peers written as a peers list, and an
// invalid peer that is dropped.
TEST(ConvertProtocols, WireGuard) {
  runProtocolCases(filled({
      {"one peer, addresses, reserved bytes, keep-alive",
       R"js({"tag": "warp", "protocol": "wireguard", "settings": {"secretKey": "@WGPRIV",
         "address": ["172.16.0.2/32", "2606:4700:110:8a36::1/128", "10.9.9.9"],
         "peers": [{"endpoint": "engage.cloudflareclient.com:2408", "publicKey": "@WGPUB",
           "allowedIPs": ["0.0.0.0/0", "::/0"], "keepAlive": 25}],
         "mtu": 1280, "reserved": [1, 258, 3], "workers": 2}})js",
       "name: warp\ntype: wireguard\nserver: engage.cloudflareclient.com\nport: 2408\n"
       "private-key: @WGPRIV\npublic-key: @WGPUB\nip: 172.16.0.2\nipv6: 2606:4700:110:8a36::1\n"
       "allowed-ips: [0.0.0.0/0, '::/0']\nmtu: 1280\npersistent-keepalive: 25\n"
       "reserved: [1, 2, 3]\nudp: true\n",
       {}},
      {"hex keys, base64 reserved, Xray's default addresses, several peers",
       R"js({"tag": "wg", "protocol": "wireguard", "settings": {
         "secretKey": "C80278CF76E5C5204C73344DF2DC3956560E6307062D4D7702D90D4E259D7FA0",
         "reserved": "AQID",
         "peers": [{"endpoint": "[2001:db8::2]:51820", "publicKey": "@WGPUB"},
                   {"endpoint": "b.example:51821", "publicKey": "@WGPUB", "preSharedKey": "@WGPUB",
                    "allowedIPs": ["10.0.0.0/8"]}]}})js",
       "name: wg\ntype: wireguard\nserver: 2001:db8::2\nport: 51820\n"
       "private-key: @WGPRIV\npublic-key: @WGPUB\nip: 10.0.0.1\n"
       "ipv6: fd59:7153:2388:b5fd:0000:0000:0000:0001\nreserved: [1, 2, 3]\nudp: true\npeers:\n"
       "  - server: 2001:db8::2\n    port: 51820\n    public-key: @WGPUB\n"
       "    allowed-ips: [0.0.0.0/0, '::/0']\n"
       "  - server: b.example\n    port: 51821\n    public-key: @WGPUB\n"
       "    pre-shared-key: @WGPUB\n    allowed-ips: [10.0.0.0/8]\n",
       {}},
      {"one valid and one invalid peer: no peers key, a warning",
       R"js({"tag": "wg2", "protocol": "wireguard", "settings": {"secretKey": "@WGPRIV",
         "address": ["10.0.0.2"], "reserved": [0, 0],
         "peers": [{"endpoint": "a:1", "publicKey": "@WGPUB"}, {"endpoint": "b", "publicKey": "@WGPUB"}]}})js",
       "name: wg2\ntype: wireguard\nserver: a\nport: 1\nprivate-key: @WGPRIV\n"
       "public-key: @WGPUB\nip: 10.0.0.2\nudp: true\n",
       {"wireguard reserved has 2 bytes, but mihomo takes exactly 3; it was dropped",
        "wireguard peer with endpoint \"b\" was dropped: no port in \"b\""}},
  }));
}

// Each check gives a single refusal through skipMessage. Peer problems refuse the outbound only
// when no valid peer remains.
TEST(ConvertProtocols, WireGuardRefusals) {
  // The refusal inputs share this head and differ only in the settings object.
  const std::string head = R"js({"protocol": "wireguard", "settings": )js";
  // A null peer counts as no peer, so the outbound is refused even though a secretKey is present.
  EXPECT_EQ(skipMessage(head + R"js({"secretKey": "k", "peers": [null]}})js"),
            "the wireguard outbound has no peers");
  // With a usable peer but no secretKey, the refusal names the key.
  EXPECT_EQ(skipMessage(head + R"js({"peers": [{"endpoint": "a:1"}]}})js"),
            "the wireguard outbound has no secretKey");
  // Each endpoint is spliced into the only peer of an outbound whose secretKey is too short.
  // Because the endpoint messages are reported instead of a key error, the peer endpoint is
  // checked before the key length.
  for (auto [endpoint, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "peer endpoint: the endpoint is empty"},
           {"[::1", "peer endpoint: malformed IPv6 address \"[::1\""},
           {"[::1]443", "peer endpoint: no port in \"[::1]443\""},
           {"2001:db8::1:443", "peer endpoint: IPv6 address \"2001:db8::1\" must be bracketed"},
           {"h:http", "peer endpoint: invalid port \"http\""},
           {"h:70000", "peer endpoint: port 70000 is out of range"}}) {
    // The endpoint is inserted as raw text into a JSON string, so these endpoints must not contain
    // quotes or backslashes.
    EXPECT_EQ(skipMessage(head + R"js({"secretKey": "k", "peers": [{"endpoint": ")js" + endpoint +
                          "\"}]}}"),
              message);
  }
  // Once the peer is valid, the short secretKey is the only fault left, so its message appears.
  // fill is applied to the whole string because of @WGPUB.
  EXPECT_EQ(skipMessage(fill(head + R"js({"secretKey": "short", "peers": [{"endpoint": "a:1",
    "publicKey": "@WGPUB"}]}})js")),
            "the wireguard secretKey is not a 32-byte key");
}

// Hysteria2 cases, reached through protocol "hysteria" with version 2 and through "hy2".
TEST(ConvertProtocols, Hysteria2) {
  // In the first case, port 0 is replaced by the first hop port, 20000. The bare rate "100"
  // becomes "100 Mbps" and "1.5" becomes "1500 Kbps". The interval "30s" becomes 30, and
  // "Salamander" is matched regardless of case. In the second case, per-server auth and up
  // override the top-level password and upMbps, while server b inherits "dflt" and 50 Mbps. A
  // salamander mask with a packetSize is written as gecko, with the range split into minimum and
  // maximum sizes.
  runProtocolCases({
      {"password only in hysteriaSettings.auth; rates; hop ports and interval; salamander mask",
       R"js({"tag": "hy2", "protocol": "hysteria", "settings": {"version": 2, "address": "h.example",
         "port": 0, "up": "100", "down": "1.5", "hopInterval": "30s"},
         "streamSettings": {"network": "hysteria", "security": "tls",
           "tlsSettings": {"serverName": "sni.example", "alpn": ["h3"], "fingerprint": "chrome"},
           "hysteriaSettings": {"version": 2, "auth": "secret", "udphop": {"ports": "20000-30000,443"},
             "udpIdleTimeout": 60},
           "finalmask": {"udp": [{"type": "Salamander", "settings": {"password": "obfs"}}],
             "quicParams": {"congestion": "reno", "bbrProfile": "aggressive",
               "initStreamReceiveWindow": 8388608}}}})js",
       "name: hy2\ntype: hysteria2\nserver: h.example\nport: 20000\nports: 20000-30000,443\n"
       "password: secret\nobfs: salamander\nobfs-password: obfs\nup: 100 Mbps\ndown: 1500 Kbps\n"
       "hop-interval: 30\nsni: sni.example\nalpn: [h3]\nbbr-profile: aggressive\n"
       "initial-stream-receive-window: 8388608\nudp: true\n",
       {"hysteriaSettings.udpIdleTimeout has no mihomo equivalent and was dropped",
        "quicParams.congestion \"reno\" has no mihomo equivalent; mihomo uses Brutal when a rate "
        "is "
        "set and BBR otherwise",
        "the uTLS fingerprint \"chrome\" does not apply to a QUIC protocol and was dropped"}},
      {"hysteria2 servers with their own passwords and rates, gecko mask, pin",
       R"js({"protocol": "hy2", "settings": {"password": "dflt", "upMbps": 50,
         "bandwidth": {"down": "1 gbps"},
         "tls": {"sni": "s.example", "insecure": true,
                 "pinSHA256": "SgZ0QqPCj0b1g0rZK2wBOvHE+z/gvy4BSMxJpX6WHrE="},
         "servers": [{"address": "a", "port": 443, "auth": "pa", "up": "100 Mbps"},
                     {"server": "b", "port": 8443}]},
         "streamSettings": {"finalmask": {"udp": [{"type": "salamander",
           "settings": {"password": "m", "packetSize": "1200-1400"}}]}}})js",
       "name: hysteria2-a:443\ntype: hysteria2\nserver: a\nport: 443\npassword: pa\nobfs: gecko\n"
       "obfs-password: m\nobfs-min-packet-size: 1200\nobfs-max-packet-size: 1400\nup: 100 Mbps\n"
       "down: 1 Gbps\nsni: s.example\nskip-cert-verify: true\n"
       "fingerprint: 4a067442a3c28f46f5834ad92b6c013af1c4fb3fe0bf2e0148cc49a57e961eb1\nudp: true\n"
       "---\n"
       "name: hysteria2-b:8443\ntype: hysteria2\nserver: b\nport: 8443\npassword: dflt\n"
       "obfs: gecko\nobfs-password: m\nobfs-min-packet-size: 1200\nobfs-max-packet-size: 1400\n"
       "up: 50 Mbps\ndown: 1 Gbps\nsni: s.example\nskip-cert-verify: true\n"
       "fingerprint: 4a067442a3c28f46f5834ad92b6c013af1c4fb3fe0bf2e0148cc49a57e961eb1\nudp: true\n",
       {}},
  });
  // With no password anywhere, the refusal points the user to where Xray keeps it.
  EXPECT_EQ(
      skipMessage(R"js({"protocol": "hysteria2", "settings": {"address": "h", "port": 443}})js"),
      "the hysteria2 outbound has no password (Xray keeps it in "
      "streamSettings.hysteriaSettings.auth)");
  EXPECT_EQ(skipMessage(R"js({"protocol": "hysteria2", "settings": {"address": "h", "port": 443,
    "password": "p", "obfs": {"type": "xplus", "password": "o"}}})js"),
            "mihomo does not support the hysteria2 obfuscation \"xplus\"");
  // The obfs value may be a plain string, but a salamander mask still needs its password.
  EXPECT_EQ(skipMessage(R"js({"protocol": "hysteria2", "settings": {"address": "h", "port": 443,
    "password": "p", "obfs": "salamander"}})js"),
            "the hysteria2 obfuscation \"salamander\" has no password");
}

// Hysteria v1, plus how its rates are checked.
TEST(ConvertProtocols, HysteriaV1AndRates) {
  // The host:port in the flat address is split into server and port. auth_str is written as
  // auth-str. Both "20 MBps" and the bare "100" come out as Mbps. The obfs string is passed
  // through unchanged, and the alpn string becomes a one-element list.
  runProtocolCases({
      {"v1: auth-str, rates, obfs string, TLS rule, host:port in the flat address",
       R"js({"tag": "hy1", "protocol": "hysteria", "settings": {"address": "h.example:8443",
         "auth_str": "pw", "up": "20 MBps", "down": "100", "obfs": "xplus-key", "sni": "s",
         "alpn": "hysteria", "ports": "1000-2000"}})js",
       "name: hy1\ntype: hysteria\nserver: h.example\nport: 8443\nauth-str: pw\nup: 20 Mbps\n"
       "down: 100 Mbps\nobfs: xplus-key\nsni: s\nalpn: [hysteria]\nports: 1000-2000\nudp: true\n",
       {}},
  });
  // Version 1 refuses an outbound that has only one of the two rates.
  EXPECT_EQ(skipMessage(R"js({"protocol": "hysteria", "settings": {"address": "h", "port": 1,
    "up": "10"}})js"),
            "hysteria v1 needs both up and down rates");
  // An unparseable rate is treated like a missing one. This call is made directly so the refusal
  // list can be compared whole.
  Result r = convertOutbound(R"js({"protocol": "hysteria", "settings": {"address": "h", "port": 1,
    "up": "fast", "down": "10"}})js");
  // The comparison is with the full refusal vector, so a separate parse error for "fast" would
  // make this fail.
  EXPECT_EQ(messages(r, true),
            std::vector<std::string>{"hysteria v1 needs both up and down rates"});
}

// TUIC cases: v5 with a uuid and a password, and v4 with a token.
TEST(ConvertProtocols, TUIC) {
  // Options are accepted in both snake_case and camelCase in the same settings, such as
  // congestion_control and udpRelayMode, and the uuid is trimmed.
  runProtocolCases({
      {"v5 with uuid and password, options from both spellings",
       R"js({"tag": "tu", "protocol": "tuic", "settings": {"servers": [{"server": "t", "port": 443,
         "uuid": " u ", "password": "p"}], "congestion_control": "bbr", "udpRelayMode": "quic",
         "reduceRtt": true, "heartbeat_interval": 10000, "disable_sni": true},
         "streamSettings": {"tlsSettings": {"serverName": "sni", "alpn": ["h3"], "allowInsecure": true}}})js",
       "name: tu\ntype: tuic\nserver: t\nport: 443\nuuid: u\npassword: p\nsni: sni\nalpn: [h3]\n"
       "skip-cert-verify: true\ncongestion-controller: bbr\nudp-relay-mode: quic\n"
       "reduce-rtt: true\nheartbeat-interval: 10000\ndisable-sni: true\nudp: true\n",
       {}},
      {"v4 with a token, flat keys",
       R"js({"tag": "tu4", "protocol": "tuic", "settings": {"address": "t", "port": 443, "token": "tok"}})js",
       "name: tu4\ntype: tuic\nserver: t\nport: 443\ntoken: tok\nudp: true\n",
       {}},
  });
  // Without a uuid or a token, the outbound fits neither version and is refused.
  EXPECT_EQ(skipMessage(R"js({"protocol": "tuic", "settings": {"address": "t", "port": 443}})js"),
            "the tuic outbound has neither a uuid nor a token");
}

// Dialer options taken from sockopt and proxySettings.
TEST(ConvertProtocols, DialerOptions) {
  // In the first case, the sockopt dialerProxy "chain" is used instead of proxySettings.tag
  // "other", and only it is warned about. tcpMptcp "yes" counts as true, and the interface is
  // trimmed. tproxy "redirect" is warned about, while "off" in the second case is silent. The
  // domain strategy matches regardless of case.
  runProtocolCases({
      {"sockopt keys in order, unresolved dialer proxy, tproxy",
       R"js({"tag": "d", "protocol": "socks", "settings": {"address": "s", "port": 1},
         "proxySettings": {"tag": "other"},
         "streamSettings": {"sockopt": {"tcpFastOpen": true, "tcpMptcp": "yes", "interface": " eth0 ",
           "mark": 255, "domainStrategy": "UseIPv6", "dialerProxy": "chain", "tproxy": "redirect"}}})js",
       "name: d\ntype: socks5\nserver: s\nport: 1\nudp: true\ntfo: true\nmptcp: true\n"
       "interface-name: eth0\nrouting-mark: 255\nip-version: ipv6\ndialer-proxy: chain\n",
       {"sockopt.tproxy is an inbound-side option and was dropped",
        "sockopt.dialerProxy \"chain\" was mapped to dialer-proxy; it only works if a proxy with "
        "that exact name exists"}},
      {"proxySettings.tag alone; ForceIPv4",
       R"js({"tag": "d2", "protocol": "http", "settings": {"address": "s", "port": 1},
         "proxySettings": {"tag": "up"}, "streamSettings": {"sockopt": {"domainStrategy": "forceipv4",
         "tproxy": "off"}}})js",
       "name: d2\ntype: http\nserver: s\nport: 1\nip-version: ipv4\ndialer-proxy: up\n",
       {"proxySettings.tag \"up\" was mapped to dialer-proxy; it only works if a proxy with that "
        "exact name exists"}},
  });
}

// This uses convertText, so the dialer-proxy can be matched to another outbound in the same
// configuration.
TEST(ConvertProtocols, DialerProxyNamesTheConvertedOutbound) {
  // The chained outbound's tag is generic, so its proxy is named after its
  // address; the dialer-proxy follows that name.
  Result r = convertText(R"js({"outbounds": [
    {"tag": "front", "protocol": "socks", "settings": {"address": "a", "port": 1},
     "proxySettings": {"tag": "proxy"}},
    {"tag": "proxy", "protocol": "socks", "settings": {"address": "b", "port": 2}}]})js");
  // Both outbounds convert; the chained one is not absorbed into the one that uses it.
  ASSERT_EQ(r.Proxies.size(), 2u);
  // The dialer-proxy is resolved to the chained outbound's proxy name, so no warning like the one
  // in DialerOptions is expected.
  EXPECT_EQ(yamlOf(r.Proxies[0]),
            "name: front\ntype: socks5\nserver: a\nport: 1\nudp: true\n"
            "dialer-proxy: socks5-b:2\n");
  // Resolving the chain must produce no diagnostics at all, not even the warning that the name may
  // not exist.
  EXPECT_TRUE(r.Diagnostics.empty()) << diagnosticsText(r);
}

// Protocol dispatch: protocols that have no equivalent, unknown protocols, missing or malformed
// settings, and outbound types that are not proxies.
TEST(ConvertProtocols, Dispatch) {
  // The message writes the protocol name in uppercase, as the VLITE spelling shows.
  EXPECT_EQ(skipMessage(R"js({"protocol": "vlite", "settings": {}})js"),
            "the VLITE protocol has no mihomo equivalent");
  EXPECT_EQ(skipMessage(R"js({"protocol": "MTProto", "settings": {}})js"),
            "the MTProto protocol has no mihomo equivalent");
  // An unknown name gets the generic message, quoted exactly as it was given.
  EXPECT_EQ(skipMessage(R"js({"protocol": "naive", "settings": {}})js"),
            "unsupported protocol \"naive\"");
  // A missing settings object and a null one are refused with the same message.
  EXPECT_EQ(skipMessage(R"js({"protocol": "vless"})js"), "the outbound has no settings");
  EXPECT_EQ(skipMessage(R"js({"protocol": "vless", "settings": null})js"),
            "the outbound has no settings");
  // Parse errors carry a "parsing settings:" prefix. Here the non-numeric string port fails,
  // unlike the numeric "8080" accepted earlier.
  EXPECT_EQ(skipMessage(R"js({"protocol": "vless", "settings": {"port": "x"}})js"),
            "parsing settings: cannot parse \"x\" as an integer");
  // Non-proxy protocols give nothing and no diagnostic.
  Result r = convertText(R"js({"outbounds": [{"protocol": " Freedom "}, {"protocol": "dns"},
    {"protocol": "blackhole"}, {"protocol": "loopback"}, {"protocol": ""}, null]})js");
  // " Freedom " with padding and mixed case, the empty protocol, and the null entry all produce
  // nothing.
  EXPECT_TRUE(r.Proxies.empty());
  // Diagnostics must be empty, not only the refusals, so even a warning about these entries would
  // fail.
  EXPECT_TRUE(r.Diagnostics.empty());
  // These entries are not counted as skipped, which keeps them out of the skip total.
  EXPECT_EQ(r.Skipped, 0);
}

}  // namespace
}  // namespace tev::convert::testing
