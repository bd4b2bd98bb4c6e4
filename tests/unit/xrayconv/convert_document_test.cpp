// Parts 4.2 and 4.4 around the proxies: names, skipped outbounds, the
// diagnostics, balancers and their groups, the selectable names, and the
// whole profile from ToMihomoYAML.
#include "convert_util.h"

namespace tev::convert::testing {
namespace {

// Reads the name field of each converted proxy in output order; std::get throws if a name is not
// held as a string.
std::vector<std::string> namesOf(const Result& r) {
  std::vector<std::string> out;
  for (const auto& p : r.Proxies) out.push_back(std::get<std::string>(p->Get("name")->variant()));
  return out;
}

std::string socks(std::string_view tag, std::string_view address, int port = 1080) {
  return R"js({"tag": ")js" + std::string(tag) +
         R"js(", "protocol": "socks", "settings": {"address": ")js" + std::string(address) +
         R"js(", "port": )js" + std::to_string(port) + "}}";
}

// Unwraps a successful result and prints the error text on failure; it returns an empty string
// then, so later checks in the test still run.
std::string ok(const tev::Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : std::string();
}

// The counterpart of ok: it expects a failure and returns its text, or an empty string after a
// failed expectation when the call succeeded.
std::string err(const tev::Result<std::string>& r) {
  EXPECT_FALSE(r.has_value()) << (r ? *r : "");
  return r ? std::string() : r.error().Text();
}

// ---- names ---------------------------------------------------------------------------------

TEST(ConvertNames, GenericTagsRepeatsAndLabels) {
  // The generic tags proxy and Proxy and the empty tag give way to protocol-address:port names,
  // with IPv6 kept in brackets. A repeated name gets " #2", and that includes a repeated generated
  // name, as the last outbound shows.
  Result r = convertText("{\"outbounds\": [" + socks("proxy", "1.2.3.4", 443) + "," +
                         socks("Proxy", "[2001:db8::1]", 443) + "," + socks("hk", "a") + "," +
                         socks("hk", "b") + "," + socks("", "c") + "," +
                         socks("proxy", "1.2.3.4", 443) + "]}");
  EXPECT_EQ(namesOf(r),
            (std::vector<std::string>{"socks5-1.2.3.4:443", "socks5-[2001:db8::1]:443", "hk",
                                      "hk #2", "socks5-c:1080", "socks5-1.2.3.4:443 #2"}));

  // One proxy outbound and a label: the label names it, over its tag.
  r = convertText(R"js({"remarks": " Дом ", "outbounds": [{"tag": "direct", "protocol": "freedom"},
    {"tag": "hk", "protocol": "socks", "settings": {"address": "a", "port": 1}}]})js");
  // With exactly one proxy outbound (freedom does not count), the trimmed remarks label wins over
  // the tag hk.
  EXPECT_EQ(namesOf(r), std::vector<std::string>{"Дом"});
  // Two: the tags name them.
  r = convertText(R"js({"remarks": "Дом", "outbounds": [)js" + socks("a", "a") + "," +
                  socks("b", "b") + "]}");
  // With two proxy outbounds in one config, the label is ignored and the tags name them.
  EXPECT_EQ(namesOf(r), (std::vector<std::string>{"a", "b"}));
  // The same label in two configurations.
  r = convertText(R"js([{"ps": "X", "outbounds": [)js" + socks("t", "a") + R"js(]},
    {"remarks": "X", "outbounds": [)js" +
                  socks("t", "b") + "]}]");
  // ps and remarks both act as the label, and the second config's X collides with the first, so it
  // becomes X #2.
  EXPECT_EQ(namesOf(r), (std::vector<std::string>{"X", "X #2"}));
}

TEST(ConvertNames, SanitisingPrefixAndReservedNames) {
  std::string longName = "a";
  // This builds a name of 1 + 200 × 2 = 401 bytes, far over the length the converter keeps.
  for (int i = 0; i < 200; ++i) longName += "Ж";
  Result r = convertText("{\"outbounds\": [" + socks(longName, "a") + "," +
                         socks(" \\t x\\u0001y\\u007f ", "b") + "," + socks("\\u0007", "c") + "," +
                         socks("DIRECT", "d") + "," + socks("GLOBAL", "e") + "]}");
  // "direct" is one of the generic tags: the address names that proxy.
  std::vector<std::string> names = namesOf(r);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0].size(), 119u);  // "a" and 59 two-byte letters: no letter cut in half
  EXPECT_EQ(names[0], longName.substr(0, 119));
  EXPECT_EQ(names[1], "xy");
  // A tag made only of a control character ends empty and falls back to proxy, not to an
  // address-based name.
  EXPECT_EQ(names[2], "proxy");
  EXPECT_EQ(names[3], "socks5-d:1080");
  // GLOBAL is treated as already in use, so it gets #2 like a repeat.
  EXPECT_EQ(names[4], "GLOBAL #2");

  Options o = udpOptions();
  o.NamePrefix = "[sub] ";
  o.ReservedNames = {"PROXY"};
  r = convertText("{\"outbounds\": [" + socks("hk", "a") + "," + socks("", "b") + "]}", o);
  // The prefix goes on every name, generated ones included.
  EXPECT_EQ(namesOf(r), (std::vector<std::string>{"[sub] hk", "[sub] socks5-b:1080"}));
  r = convertText(R"js({"remarks": "PROXY", "outbounds": [)js" + socks("t", "a") + "]}", o);
  // With the prefix, [sub] PROXY no longer equals the reserved PROXY, so no suffix is added.
  EXPECT_EQ(namesOf(r), (std::vector<std::string>{"[sub] PROXY"}));
  o.NamePrefix.clear();
  r = convertText(R"js([{"remarks": "PROXY", "outbounds": [)js" + socks("t", "a") +
                      R"js(]}, {"outbounds": [)js" + socks("PROXY #2", "b") + "]}]",
                  o);
  // Without a prefix, the reserved PROXY becomes PROXY #2. The second config's literal tag PROXY
  // #2 then collides with it and gets a further #2.
  EXPECT_EQ(namesOf(r), (std::vector<std::string>{"PROXY #2", "PROXY #2 #2"}));
}

TEST(ConvertNames, ASkippedOutboundLeavesNoTrace) {
  // The first "hk" fails after it was named; the second still gets "hk".
  Result r = convertText(R"js({"outbounds": [
    {"tag": "hk", "protocol": "vless", "settings": {"vnext": [
      {"address": "a", "port": 1, "users": [{"id": "u1"}, {"id": "u2", "flow": "xtls-rprx-direct"}]}]},
     "mux": {"enabled": true}},
    {"tag": "hk", "protocol": "socks", "settings": {"address": "b", "port": 1}}]})js");
  EXPECT_EQ(namesOf(r), std::vector<std::string>{"hk"});
  // Both counts are per outbound: the skipped vless one and the kept socks one.
  EXPECT_EQ(r.Skipped, 1);
  EXPECT_EQ(r.Converted, 1);
  ASSERT_EQ(r.Diagnostics.size(), 1u) << diagnosticsText(r);  // the mux warning went with it
  // The diagnostic path gives the zero-based config and outbound indexes, then the protocol in
  // parentheses.
  EXPECT_EQ(r.Diagnostics[0].String(),
            "skipped: config[0].outbounds[0] (vless): mihomo only supports the xtls-rprx-vision "
            "flow, not \"xtls-rprx-direct\"");
}

// ---- bad input --------------------------------------------------------------------------

constexpr std::string_view kBadInput = R"js({"outbounds": [
  {"tag": "no-address", "protocol": "socks", "settings": {"port": 1080}},
  {"tag": "port-0", "protocol": "vless", "settings": {"address": "a", "port": 0, "id": "u"}},
  {"tag": "port-70000", "protocol": "trojan", "settings": {"address": "a", "port": 70000, "password": "p"},
   "streamSettings": {"security": "tls", "tlsSettings": {"minVersion": "1.3"}}},
  {"tag": "good", "protocol": "socks", "settings": {"address": "g", "port": 1080},
   "streamSettings": {"sockopt": {"tproxy": "tproxy"}}},
  {"tag": "unknown", "protocol": "Naive", "settings": {}},
  {"tag": "quic", "protocol": "vmess", "settings": {"address": "a", "port": 443, "id": "u"},
   "streamSettings": {"network": "quic"}},
  {"tag": "reality", "protocol": "vless", "settings": {"address": "a", "port": 443, "id": "u"},
   "streamSettings": {"security": "reality", "realitySettings": {"serverName": "r"}}}]})js";

// Only outbound 3 survives; its tproxy option is dropped with a warning instead of causing a skip.
// In the list the warning follows all six skips, and the protocol Naive is reported lowercased.
TEST(ConvertBadInput, EachBadOutboundIsSkippedWithItsDiagnosticTheRestConverts) {
  Result r = convertText(kBadInput);
  EXPECT_EQ(namesOf(r), std::vector<std::string>{"good"});
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(r.Skipped, 6);
  std::vector<std::string> printed;
  for (const Diagnostic& d : r.Diagnostics) printed.push_back(d.String());
  EXPECT_EQ(printed,
            (std::vector<std::string>{
                "skipped: config[0].outbounds[0] (socks): the socks outbound has no server",
                "skipped: config[0].outbounds[1] (vless): invalid server port 0",
                "skipped: config[0].outbounds[2] (trojan): invalid server port 70000",
                "skipped: config[0].outbounds[4] (naive): unsupported protocol \"naive\"",
                "skipped: config[0].outbounds[5] (vmess): mihomo has no QUIC transport for the "
                "V2Ray-family protocols",
                "skipped: config[0].outbounds[6] (vless): realitySettings has no publicKey; mihomo "
                "would connect without REALITY",
                "warning: config[0].outbounds[3] (socks): sockopt.tproxy is an inbound-side option "
                "and was dropped",
            }));

  // The profile holds the good node only, and nothing else of the others.
  std::string yaml = ok(ToMihomoYAML(kBadInput));
  expectSoundProfile(yaml);
  for (std::string_view gone :
       {"no-address", "port-0", "port-70000", "unknown", "quic", "reality"}) {
    EXPECT_EQ(yaml.find(gone), std::string::npos) << gone;
  }
}

// When the server entry exists but lacks an address, the message names the missing address rather
// than a missing server.
TEST(ConvertBadInput, AnOutboundWithNoAddressButAServerEntry) {
  Result r = convertOutbound(R"js({"protocol": "vmess", "settings": {"vnext": [{"port": 443,
    "users": [{"id": "u"}]}]}})js");
  EXPECT_EQ(messages(r, true), std::vector<std::string>{"the outbound has no server address"});
}

// Strict makes Convert return an error instead of a Result. The error is the first skip's text
// without the skipped: prefix.
TEST(ConvertBadInput, StrictModeStopsAtTheFirstFailure) {
  auto configs = xray::ParseConfigs(kBadInput);
  ASSERT_TRUE(configs);
  Options o;
  o.Strict = true;
  auto r = Convert(*configs, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "config[0].outbounds[0] (socks): the socks outbound has no server");
}

// Each stage has its own message. Empty or non-JSON input fails detection and quotes the input,
// and an array of nulls holds no configs. Configs whose outbounds are all freedom or all skipped
// give the no-node error.
TEST(ConvertBadInput, TheEntryPointsErrors) {
  EXPECT_EQ(err(ToMihomoYAML("")), "не похоже на Xray-конфигурацию: input is empty");
  EXPECT_EQ(err(ToMihomoYAML("proxies: []")),
            "не похоже на Xray-конфигурацию: expected a JSON object, got proxies: []");
  EXPECT_EQ(err(ToMihomoYAML("[null, null]")), "в данных нет Xray-конфигураций");
  EXPECT_EQ(err(ToMihomoYAML(R"js({"outbounds": [{"protocol": "freedom"}]})js")),
            "не удалось сконвертировать ни одного узла");
  EXPECT_EQ(err(ToMihomoYAML(R"js({"outbounds": [{"protocol": "vless", "settings": {}}]})js")),
            "не удалось сконвертировать ни одного узла");
}

// ---- balancers and groups --------------------------------------------------------------------

TEST(ConvertBalancers, SelectorPrefixesInTagOrder) {
  // A selector entry matches tag prefixes: hk- picks hk-2 and hk-1 but not us-1.
  Result r = convertText(R"js({"outbounds": [)js" + socks("hk-2", "b") + "," + socks("hk-1", "a") +
                         "," + socks("us-1", "c") + R"js(],
    "routing": {"balancers": [{"tag": "hk", "selector": ["hk-"]}]}})js");
  ASSERT_EQ(r.Groups.size(), 1u);
  EXPECT_EQ(r.Groups[0].Name, "hk");
  // A balancer without a strategy is reported as random and becomes a url-test group by default.
  EXPECT_EQ(r.Groups[0].Type, "url-test");
  // Members follow tag order, hk-1 before hk-2, though the outbounds list hk-2 first.
  EXPECT_EQ(r.Groups[0].Members, (std::vector<std::string>{"hk-1", "hk-2"}));
  EXPECT_EQ(r.Groups[0].Note, "Xray balancer \"hk\", strategy random");
  // Selectable lists the group in place of its members, followed by the proxies no group took.
  EXPECT_EQ(r.Selectable(), (std::vector<std::string>{"hk", "us-1"}));
  EXPECT_EQ(
      messages(r, false),
      std::vector<std::string>{
          "the balancer uses the random strategy, which spreads traffic; it became a url-test "
          "group that picks the fastest node (use -balancer-type load-balance to keep "
          "spreading it)"});
}

// A fallbackTag splits the balancer in two. The pool, named from the label plus " pool", holds the
// selected nodes, and a fallback group named by the label holds the pool and then the fallback
// node.
TEST(ConvertBalancers, FallbackTagWrapsThePool) {
  Result r =
      convertText(R"js({"remarks": "Sub", "outbounds": [)js" + socks("a-1", "a") + "," +
                  socks("a-2", "b") + "," + socks("backup", "c") + "," + socks("other", "d") +
                  R"js(],
    "routing": {"balancers": [{"tag": "auto", "selector": ["a-"], "fallbackTag": "backup",
      "strategy": {"type": "leastPing"}}],
      "rules": [{"type": "field", "balancerTag": "auto"}]}})js");
  ASSERT_EQ(r.Groups.size(), 2u);
  EXPECT_EQ(r.Groups[0].Name, "Sub pool");
  EXPECT_EQ(r.Groups[0].Members, (std::vector<std::string>{"a-1", "a-2"}));
  EXPECT_EQ(r.Groups[1].Name, "Sub");
  EXPECT_EQ(r.Groups[1].Type, "fallback");
  EXPECT_EQ(r.Groups[1].Members, (std::vector<std::string>{"Sub pool", "backup"}));
  EXPECT_EQ(r.Groups[1].Note, "Xray balancer fallbackTag \"backup\"");
  EXPECT_EQ(r.Groups[0].Note, "Xray balancer \"auto\", strategy leastPing");
  // backup sits inside the fallback group, so only Sub and the untaken other remain selectable.
  EXPECT_EQ(r.Selectable(), (std::vector<std::string>{"Sub", "other"}));
  // A rule naming the balancer prevents the unused-balancer warning, so no diagnostics appear.
  EXPECT_TRUE(r.Diagnostics.empty()) << diagnosticsText(r);
}

TEST(ConvertBalancers, NamesTypesAndWarnings) {
  Options o = udpOptions();
  // The group type is matched without regard to case: Load-Balance renders as load-balance.
  o.BalancerGroupType = "Load-Balance";
  Result r = convertText(R"js({"remarks": "L", "outbounds": [)js" + socks("x-1", "a") + "," +
                             socks("y-1", "b") + R"js(],
    "routing": {"balancers": [
      {"tag": "bx", "selector": ["x-"], "strategy": {"type": "roundRobin"}, "fallbackTag": "none"},
      {"tag": "by", "selector": ["y-", "x-"]},
      {"tag": "bz", "selector": ["z-"]},
      {"tag": " ", "selector": ["x-"]}, {"tag": "empty", "selector": []}],
      "rules": [{"balancerTag": "bx"}, {"outboundTag": "y-1"}]}})js",
                         o);
  // Five balancers yield two groups. bz matches nothing, and the blank tag and the empty selector
  // are dropped without any diagnostic.
  ASSERT_EQ(r.Groups.size(), 2u);
  // With a label and several balancers, each group is named label (tag).
  EXPECT_EQ(r.Groups[0].Name, "L (bx)");
  EXPECT_EQ(r.Groups[0].Type, "load-balance");
  // roundRobin maps to round-robin, and a load-balance group whose balancer gives no strategy gets
  // consistent-hashing.
  EXPECT_EQ(r.Groups[0].Strategy, "round-robin");
  EXPECT_EQ(r.Groups[1].Name, "L (by)");
  EXPECT_EQ(r.Groups[1].Strategy, "consistent-hashing");
  // Selectors may overlap: by also takes x-1, which bx holds. Members follow tag order, not the
  // order of the selector list.
  EXPECT_EQ(r.Groups[1].Members, (std::vector<std::string>{"x-1", "y-1"}));
  std::vector<std::string> printed;
  for (const Diagnostic& d : r.Diagnostics) printed.push_back(d.String());
  // The outboundTag rule for y-1 does not count as using by; only the balancerTag rule counts as a
  // use.
  EXPECT_EQ(
      printed,
      (std::vector<std::string>{
          "warning: config[0].routing.balancers[0] (bx): fallbackTag \"none\" does not name "
          "a converted outbound; it was dropped",
          "warning: config[0].routing.balancers[1] (by): no routing rule uses the balancer "
          "\"by\"; its nodes were grouped anyway",
          "warning: config[0].routing.balancers[2] (bz): the balancer \"bz\" selected no node "
          "that could be converted; it was dropped",
      }));
  EXPECT_EQ(r.Selectable(), (std::vector<std::string>{"L (bx)", "L (by)"}));

  // Build and Render get the Result's parts and empty options. The expected text puts the
  // health-check URL and interval before the strategy and the member list.
  std::string yaml = ok(Render(Build(r.Proxies, r.Groups, r.Selectable(), {}), {}));
  EXPECT_NE(yaml.find("  - name: L (bx)\n    type: load-balance\n    url: "
                      "https://www.gstatic.com/generate_204\n    interval: 300\n"
                      "    strategy: round-robin\n    proxies:\n      - x-1\n"),
            std::string::npos)
      << yaml;
  expectSoundProfile(yaml);
}

// select renders no health-check fields, fallback adds URL and interval, and an unknown type
// becomes url-test with tolerance 50. Each group is preceded by its note as a YAML comment.
TEST(ConvertBalancers, GroupTypesAsRendered) {
  for (auto [type, want] : std::vector<std::pair<std::string, std::string>>{
           {"select", "  - name: b\n    type: select\n    proxies:\n      - x-1\n"},
           {"fallback",
            "  - name: b\n    type: fallback\n    url: https://www.gstatic.com/generate_204\n"
            "    interval: 300\n    proxies:\n      - x-1\n"},
           {"bogus",
            "  - name: b\n    type: url-test\n    url: https://www.gstatic.com/generate_204\n"
            "    interval: 300\n    tolerance: 50\n    proxies:\n      - x-1\n"}}) {
    Options o = udpOptions();
    o.BalancerGroupType = type;
    // The selector x is a prefix of x-1, so the group has one member.
    Result r = convertText(R"js({"outbounds": [)js" + socks("x-1", "a") +
                               R"js(], "routing": {"balancers": [{"tag": "b", "selector": ["x"],
        "strategy": {"type": "leastLoad"}}]}})js",
                           o);
    std::string yaml = ok(Render(Build(r.Proxies, r.Groups, r.Selectable(), {}), {}));
    EXPECT_NE(yaml.find("  # Xray balancer \"b\", strategy leastLoad\n" + want), std::string::npos)
        << type << "\n"
        << yaml;
    expectSoundProfile(yaml);
  }
}

// ---- the document -----------------------------------------------------------------------------

TEST(ConvertDocument, TheWholeProfile) {
  // A labelled config with one balancer named in a rule. The url-test group takes the label Work,
  // the trojan and ss proxies render with udp enabled, and freedom yields no proxy.
  std::string yaml = ok(ToMihomoYAML(R"js({"remarks": "Work", "outbounds": [
    {"tag": "hk-1", "protocol": "trojan", "settings": {"servers": [{"address": "hk1.example", "port": 443, "password": "p1"}]},
     "streamSettings": {"security": "tls"}},
    {"tag": "hk-2", "protocol": "trojan", "settings": {"servers": [{"address": "hk2.example", "port": 443, "password": "p2"}]},
     "streamSettings": {"security": "tls"}},
    {"tag": "solo", "protocol": "ss", "settings": {"address": "s.example", "port": 8388, "method": "aes-128-gcm", "password": "k"}},
    {"tag": "direct", "protocol": "freedom"}],
   "routing": {"balancers": [{"tag": "auto-hk", "selector": ["hk-"]}],
     "rules": [{"type": "field", "balancerTag": "auto-hk"}]}})js"));
  // Besides the proxies and the balancer group, the profile adds a PROXY select group (AUTO, the
  // selectables, DIRECT) and an AUTO url-test over the selectables. Then come DIRECT rules for
  // local and private ranges and a final MATCH to PROXY.
  EXPECT_EQ(yaml, R"(# Сконвертировано из Xray клиентом Tevrolan

mixed-port: 7890
allow-lan: false
mode: rule
log-level: info
ipv6: true
external-controller: 127.0.0.1:9090
dns:
  enable: true
  ipv6: true
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver: [https://1.1.1.1/dns-query, https://8.8.8.8/dns-query]
proxies:
  - name: hk-1
    type: trojan
    server: hk1.example
    port: 443
    password: p1
    udp: true
  - name: hk-2
    type: trojan
    server: hk2.example
    port: 443
    password: p2
    udp: true
  - name: solo
    type: ss
    server: s.example
    port: 8388
    cipher: aes-128-gcm
    password: k
    udp: true
proxy-groups:
  # Xray balancer "auto-hk", strategy random
  - name: Work
    type: url-test
    url: https://www.gstatic.com/generate_204
    interval: 300
    tolerance: 50
    proxies:
      - hk-1
      - hk-2
  - name: PROXY
    type: select
    proxies:
      - AUTO
      - Work
      - solo
      - DIRECT
  - name: AUTO
    type: url-test
    url: https://www.gstatic.com/generate_204
    interval: 300
    tolerance: 50
    proxies:
      - Work
      - solo
rules:
  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR,172.16.0.0/12,DIRECT,no-resolve
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
  - IP-CIDR,169.254.0.0/16,DIRECT,no-resolve
  - IP-CIDR,224.0.0.0/4,DIRECT,no-resolve
  - IP-CIDR,::1/128,DIRECT,no-resolve
  - IP-CIDR,fc00::/7,DIRECT,no-resolve
  - IP-CIDR,fe80::/10,DIRECT,no-resolve
  - MATCH,PROXY
)");
  expectSoundProfile(yaml);
}

// Header lines become # comments followed by a blank line, a blank LogLevel falls back to info,
// and an empty ExternalController drops that line. The selector name replaces PROXY in its group
// and in the MATCH rule, while a blank AutoName, empty TestURL and zero interval fall back to AUTO
// and the defaults.
TEST(ConvertDocument, BuildOptionsAndTheirDefaults) {
  std::vector<yamlx::MapPtr> proxies = {yamlx::NewMap()->Set("name", "a")->Set("type", "socks5")};
  BuildOptions o;
  o.MixedPort = 7891;
  o.AllowLAN = true;
  o.LogLevel = " ";
  o.ExternalController = "";
  o.SelectorName = "Выбор";
  o.AutoName = " ";
  o.TestURL = "";
  o.TestInterval = 0;
  std::string yaml = ok(Render(Build(proxies, {}, {"a"}, o), {"one", "two"}));
  EXPECT_TRUE(
      yaml.starts_with("# one\n# two\n\nmixed-port: 7891\nallow-lan: true\nmode: rule\n"
                       "log-level: info\nipv6: true\ndns:\n"))
      << yaml;
  EXPECT_NE(yaml.find("  - name: Выбор\n    type: select\n    proxies:\n      - AUTO\n      - a\n"
                      "      - DIRECT\n  - name: AUTO\n    type: url-test\n"
                      "    url: https://www.gstatic.com/generate_204\n    interval: 300\n"),
            std::string::npos)
      << yaml;
  EXPECT_TRUE(yaml.ends_with("  - MATCH,Выбор\n")) << yaml;
  // Without header lines the YAML starts at once.
  EXPECT_TRUE(ok(Render(Build(proxies, {}, {"a"}, {}), {})).starts_with("mixed-port: 7890\n"));
}

// Proxy names equal to the group names PROXY, AUTO and REJECT get #2. Those names hold " #" and
// are written single-quoted, since YAML would otherwise read the rest as a comment.
TEST(ConvertDocument, ReservedNamesInTheProfile) {
  std::string yaml = ok(ToMihomoYAML(R"js([{"remarks": "PROXY", "outbounds": [)js" +
                                     socks("t", "a") + R"js(]}, {"outbounds": [)js" +
                                     socks("AUTO", "b") + "," + socks("REJECT", "c") + "]}]"));
  EXPECT_NE(yaml.find("  - name: 'PROXY #2'\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  - name: 'AUTO #2'\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  - name: 'REJECT #2'\n"), std::string::npos) << yaml;
  expectSoundProfile(yaml);
}

}  // namespace
}  // namespace tev::convert::testing
