// The runtime builder's steps and edge cases beyond the golden files:
// settings records, application and service routing, smart routing, proxy
// chains, ports and the controller address, failed builds, the offline view.
#include "core/clash/controller_access.h"
#include "core/clash/internal.h"
#include "core/clash/rules.h"
#include "core/logger/logger.h"
#include "runtime_fixture.h"

namespace tev::clash {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Rules = std::vector<std::string>;
using test::BusyPort;
using test::ProfileWithRules;
using test::YamlMap;
using tev::test::ReadText;
using tev::test::WriteText;

// Collects a YAML map's scalar keys in iteration order, so a test can compare the key order a
// section is written in against an expected list.
std::vector<std::string> keysOf(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it->first.Scalar());
  return keys;
}

// Parses the text and extracts its rules, so the rules of a written runtime file can be compared
// as plain strings.
Rules rulesOf(const std::string& yaml) { return ExtractRulesFromRootPublic(YamlMap(yaml)); }

// --- settings records -------------------------------------------------------------

TEST(RuntimeSettings, JsonKeysAndDefaults) {
  // The whole object is compared, so any key added to or dropped from the default TunConfig fails
  // here; enable is not among the serialised keys.
  EXPECT_EQ(json(TunConfig{}),
            json::parse(R"({"stack": "gvisor", "device": "NORVIKAN", "autoRoute": true,
                "autoDetect": true, "dnsHijack": ["any:53"], "strictRoute": false,
                "mtu": 1430, "gso": false})"));
  json net = NetworkConfig{};
  EXPECT_EQ(net["mixedPort"], 7890);
  EXPECT_EQ(net["externalController"], "127.0.0.1:9090");
  // Eleven keys: mixedPort, externalController and the nine checked in the loop below.
  EXPECT_EQ(net.size(), 11u);
  for (const char* key : {"port", "ipv6", "unifiedDelay", "tcpConcurrent", "tcpKeepAlive",
                          "tcpKeepAliveInterval", "testUrl", "allowLan", "hosts"}) {
    EXPECT_TRUE(net.contains(key)) << key;
  }
  // Only the path suffix is checked, not the host of the test URL.
  EXPECT_TRUE(net["testUrl"].get<std::string>().ends_with("/generate_204"));
  json dns = DNSConfig{};
  EXPECT_EQ(dns.size(), 17u);
  EXPECT_EQ(dns["fallbackFilter"], json::parse(R"({"geoip": true, "geoipCode": "CN",
                "ipcidr": ["240.0.0.0/4", "0.0.0.0/32"],
                "domain": ["+.google.com", "+.facebook.com", "+.youtube.com"]})"));
  // Checked by position rather than by address: the direct nameservers are the first two
  // nameservers in swapped order, and the geosite:cn policy uses the first nameserver.
  EXPECT_EQ(dns["directNameserver"][0], dns["nameserver"][1]);
  EXPECT_EQ(dns["directNameserver"][1], dns["nameserver"][0]);
  EXPECT_EQ(dns["nameserverPolicy"]["geosite:cn"], dns["nameserver"][0]);
}

TEST(RuntimeSettings, YamlSectionsKeepTheirKeyOrder) {
  TunConfig tun;
  tun.enable = true;
  // enable comes first; the YAML keys are kebab-case, and autoDetect is written as
  // auto-detect-interface.
  EXPECT_EQ(keysOf(TunYaml(tun)),
            (Rules{"enable", "stack", "device", "auto-route", "auto-detect-interface", "dns-hijack",
                   "strict-route", "mtu", "gso"}));
  // An empty device is left out of the YAML instead of being written as an empty value.
  tun.device.clear();
  EXPECT_FALSE(TunYaml(tun)["device"]);
  DNSConfig dns;
  // Clearing the domain list removes the domain key from fallback-filter (checked below), while
  // the cleared nameserver list is still written.
  dns.fallbackFilter.domain.clear();
  dns.nameserver.clear();
  YAML::Node d = DNSYaml(dns);
  EXPECT_EQ(keysOf(d),
            (Rules{"enable", "listen", "ipv6", "prefer-h3", "enhanced-mode", "respect-rules",
                   "fake-ip-range", "fake-ip-filter", "use-system-hosts", "use-hosts",
                   "default-nameserver", "nameserver", "fallback", "direct-nameserver",
                   "proxy-server-nameserver", "nameserver-policy", "fallback-filter"}));
  EXPECT_TRUE(d["nameserver"].IsSequence());  // written even when empty
  EXPECT_EQ(keysOf(d["fallback-filter"]), (Rules{"geoip", "geoip-code", "ipcidr"}));
}

// The tests on this fixture work inside the directory dir_ and use its helpers for profiles,
// settings and ports.
class RuntimeBuild : public test::RuntimeDir {};

TEST_F(RuntimeBuild, StoredSettingsFillMissingKeysAndNeverStoreTunEnable) {
  // The stored file has only stack and enable: the loaded config fills the other fields from
  // defaults (mtu 1430), reads enable as false, and the file is written back without enable.
  WriteText(dir_ / "Settings" / "user_tun.json", R"({"stack": "system", "enable": true})");
  TunConfig tun = GetTunConfig().value();
  EXPECT_EQ(tun.stack, "system");
  EXPECT_FALSE(tun.enable);
  EXPECT_EQ(tun.mtu, 1430);
  EXPECT_FALSE(json::parse(ReadText(dir_ / "Settings" / "user_tun.json")).contains("enable"));

  // With nothing stored, closing connections on switch defaults to on, while smart routing and the
  // smart core default to off.
  EXPECT_TRUE(CloseConnOnSwitchEnabled());
  EXPECT_FALSE(IsSmartRouteActive());
  EXPECT_FALSE(IsSmartCoreActive());
  // A route file that fails to parse gives the default RouteConfig, and a chains file holding an
  // object instead of a list gives no chains.
  WriteText(dir_ / "Settings" / "user_route_services.json", "{broken");
  EXPECT_EQ(GetRouteConfig(), RouteConfig{});
  WriteText(dir_ / "Settings" / "user_proxy_chains.json", R"({"name": "not a list"})");
  EXPECT_TRUE(GetChains().empty());
}

// --- application routing -------------------------------------------------------

TEST_F(RuntimeBuild, AppRoutingIsNormalisedOnSaveAndLoad) {
  // Saving trims and lowercases each name, then drops empty names and duplicates, keeping
  // first-seen order: " Telegram.EXE " and "telegram.exe" collapse into one entry.
  ASSERT_TRUE(SaveAppRouting("p1", "whitelist", {" Telegram.EXE ", "", "telegram.exe", "a.exe"}));
  EXPECT_EQ(ReadText(subs("p1_apps.json")),
            R"({"apps":["telegram.exe","a.exe"],"mode":"whitelist"})");
  WriteText(subs("p2_apps.json"), R"({"mode": "Whitelist", "apps": ["B.exe", "b.exe"]})");
  // "Whitelist" with a capital letter is not a recognised mode, so the mode becomes "off"; the
  // apps are still lowercased and deduplicated, leaving b.exe.
  EXPECT_EQ(LoadAppRouting("p2").value(), (AppRouting{"off", {"b.exe"}}));
  // A profile with no apps file loads as the default value, not as an error.
  EXPECT_EQ(LoadAppRouting("missing").value(), AppRouting{});
  // An identifier that names a path addresses no profile's file.
  EXPECT_FALSE(AppRoutingPath("../x/p3"));
  // Unlike a missing profile, a path-like identifier is an error.
  EXPECT_FALSE(LoadAppRouting("../p2"));

  // For truncated JSON the load still succeeds with the default, and the bad text is kept byte for
  // byte in a .corrupt.bak file next to it.
  WriteText(subs("p4_apps.json"), "{\"mode\": \"blacklist\", ");
  EXPECT_EQ(LoadAppRouting("p4").value(), AppRouting{});
  EXPECT_EQ(ReadText(subs("p4_apps.json.corrupt.bak")), "{\"mode\": \"blacklist\", ");
}

TEST(ApplyAppRouting, WhitelistBlacklistAndOff) {
  // The first group's name is blank, so whitelisted apps go to the first group with a non-blank
  // name, Main.
  YAML::Node d = YamlMap(
      "proxy-groups:\n  - {name: '  ', type: select, proxies: [DIRECT]}\n"
      "  - {name: Main, type: select, proxies: [DIRECT]}\n");
  Rules many = {"DOMAIN,a,DIRECT", "DOMAIN,b,Main", "GEOIP,CN,DIRECT", "MATCH,Main"};
  // Any profile's rules become exactly three with two applications.
  EXPECT_EQ(ApplyAppRouting({"whitelist", {"x.exe", "y.exe"}}, many, d),
            (Rules{"PROCESS-NAME,x.exe,Main", "PROCESS-NAME,y.exe,Main", "MATCH,DIRECT"}));
  // With no proxy-groups at all, whitelisted apps are routed to GLOBAL.
  EXPECT_EQ(ApplyAppRouting({"whitelist", {"x.exe"}}, many, YamlMap("mode: rule\n")),
            (Rules{"PROCESS-NAME,x.exe,GLOBAL", "MATCH,DIRECT"}));
  // A blacklist sends the listed apps DIRECT ahead of the profile's own rules, which are kept.
  EXPECT_EQ(ApplyAppRouting({"blacklist", {"x.exe", "y.exe"}}, {"MATCH,Main"}, d),
            (Rules{"PROCESS-NAME,x.exe,DIRECT", "PROCESS-NAME,y.exe,DIRECT", "MATCH,Main"}));
  // A whitelist with no apps and the off mode both return the rules unchanged.
  EXPECT_EQ(ApplyAppRouting({"whitelist", {}}, many, d), many);
  EXPECT_EQ(ApplyAppRouting({"off", {"x.exe"}}, many, d), many);
}

// The runtime file already carries the routing of its profile: rebuilding on
// top of it must not add the process rules a second time.
TEST_F(RuntimeBuild, RebuildOnTheRuntimeFileDoesNotRouteTwice) {
  useFreePorts();
  addProfile("p", "local", ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(SaveAppRouting("p", "blacklist", {"a.exe"}));
  // The first build reads profile p and applies its blacklist.
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  Rules first = rulesOf(runtimeText());
  EXPECT_EQ(first, (Rules{"PROCESS-NAME,a.exe,DIRECT", "MATCH,PROXY"}));
  // An empty profile identifier rebuilds from the runtime file; the mode and log-level arguments
  // are applied to the result.
  ASSERT_TRUE(BuildRuntimeConfig("", "global", "debug", false));
  EXPECT_EQ(rulesOf(runtimeText()), first);
  YAML::Node rebuilt = YamlMap(runtimeText());
  EXPECT_EQ(rebuilt["mode"].Scalar(), "global");
  EXPECT_EQ(rebuilt["log-level"].Scalar(), "debug");
}

// --- service routes and smart routing ----------------------------------------------

TEST(ServiceRoutes, RuDirectComesFirstAndDuplicatesAreSkipped) {
  // "ru" with direct expands into two rules, GEOSITE category-ru and GEOIP RU with no-resolve,
  // placed ahead of the profile's rules.
  RouteConfig cfg{true, {{"ru", "direct"}}};
  EXPECT_EQ(WithServiceRoutes(cfg, {"MATCH,PROXY"}),
            (Rules{"GEOSITE,category-ru,DIRECT", "GEOIP,RU,DIRECT,no-resolve", "MATCH,PROXY"}));
  EXPECT_EQ(WithServiceRoutes({true, {{"ru", "reject"}}}, {}),
            (Rules{"GEOSITE,category-ru,REJECT", "GEOIP,RU,REJECT,no-resolve"}));
  // An action the page never stores still routes "ru" somewhere sensible.
  EXPECT_EQ(WithServiceRoutes({true, {{"ru", "other"}}}, {}), (Rules{"GEOIP,RU,PROXY,no-resolve"}));
  // netflix is prepended, while google already has a rule (matched despite the surrounding
  // spaces), so none is added and the existing line keeps its spacing.
  EXPECT_EQ(WithServiceRoutes({true, {{"netflix", "reject"}, {"google", "direct"}}},
                              {" GEOSITE,google,DIRECT ", "MATCH,PROXY"}),
            (Rules{"GEOSITE,netflix,REJECT", " GEOSITE,google,DIRECT ", "MATCH,PROXY"}));
  // A disabled config, or one with no services, leaves the rules as given.
  EXPECT_EQ(WithServiceRoutes({false, {{"ru", "direct"}}}, {"MATCH,PROXY"}),
            (Rules{"MATCH,PROXY"}));
  EXPECT_EQ(WithServiceRoutes({true, {}}, {"MATCH,PROXY"}), (Rules{"MATCH,PROXY"}));
}

TEST(SmartRouting, TargetsThatAreNodesOrGroupsGoToTheSmartGroup) {
  struct {
    std::string in, want;
  } cases[] = {
      {"DOMAIN,a.com,Proxy", "DOMAIN,a.com,⚡ Смарт"},
      {"IP-CIDR,1.2.3.4/32,Proxy,no-resolve", "IP-CIDR,1.2.3.4/32,⚡ Смарт,no-resolve"},
      {" match ,Proxy", " match ,⚡ Смарт"},
      {"MATCH,direct", "MATCH,direct"},
      {"DOMAIN,a.com, reject-drop ", "DOMAIN,a.com, reject-drop "},
      {"DOMAIN,a.com,PASS", "DOMAIN,a.com,PASS"},
      {"DOMAIN,a.com,COMPATIBLE", "DOMAIN,a.com,COMPATIBLE"},
      {"DOMAIN,a.com,⚡ Смарт", "DOMAIN,a.com,⚡ Смарт"},
      {"DOMAIN,a.com", "DOMAIN,a.com"},
      {"NOFIELDS", "NOFIELDS"},
      // The commas inside a logical rule's conditions are not its fields.
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),Proxy", "AND,((DOMAIN,a.com),(NETWORK,UDP)),⚡ Смарт"},
      {"NOT,((DOMAIN,a.com)),REJECT", "NOT,((DOMAIN,a.com)),REJECT"},
      {"SUB-RULE,(NETWORK,tcp),sub", "SUB-RULE,(NETWORK,tcp),sub"},
  };
  // Each rule goes in alone, so a failure names the exact input.
  for (const auto& c : cases) {
    EXPECT_EQ(SmartRoutedRules({c.in}), Rules{c.want}) << c.in;
  }
}

TEST_F(RuntimeBuild, SmartCoreAddsTheGroupOnceAndRoutesRulesToIt) {
  useFreePorts();
  // Both the smart core and smart routing must be on for rules to be redirected.
  saveSetting("smart_core", true);
  saveSetting("smart_route", true);
  addProfile("p", "local", ProfileWithRules({"DOMAIN,a.com,PROXY", "MATCH,DIRECT"}));
  saveSetting("route_services", {{"enabled", true}, {"services", {{"ads", "reject"}}}});
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  YAML::Node built = YamlMap(runtimeText());
  // The profile's single group is kept, and the smart group is inserted ahead of it.
  ASSERT_EQ(built["proxy-groups"].size(), 2u);
  YAML::Node smart = built["proxy-groups"][0];
  EXPECT_EQ(smart["name"].Scalar(), "⚡ Смарт");
  EXPECT_EQ(smart["type"].Scalar(), "smart");
  EXPECT_EQ(smart["strategy"].Scalar(), "sticky-sessions");
  for (const char* key : {"include-all", "uselightgbm", "collectdata"}) {
    EXPECT_EQ(smart[key].Scalar(), "true") << key;
  }
  // Service routes come after the redirection and keep their own targets.
  EXPECT_EQ(rulesOf(runtimeText()),
            (Rules{"GEOSITE,category-ads-all,REJECT", "DOMAIN,a.com,⚡ Смарт", "MATCH,DIRECT"}));

  // Rebuilding from the runtime file, which already holds the smart group, does not insert a
  // second copy.
  ASSERT_TRUE(BuildRuntimeConfig("", "", "", false));  // the group is there already
  EXPECT_EQ(YamlMap(runtimeText())["proxy-groups"].size(), 2u);
  saveSetting("smart_route", false);
  // With the core still on but smart routing off, rules keep their own targets; index 1 because
  // the ads route is still first.
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  EXPECT_EQ(rulesOf(runtimeText())[1], "DOMAIN,a.com,PROXY");
}

// --- proxy chains ---------------------------------------------------------------------

TEST(ProxyChains, UnusableChainsLeaveTheDocumentAsItWas) {
  // Cases: no chains, a hop that names no proxy, a single hop, an empty hop name and an empty
  // chain name.
  YAML::Node d = YamlMap(ProfileWithRules({"MATCH,PROXY"}));
  for (const std::vector<ProxyChain>& chains :
       std::vector<std::vector<ProxyChain>>{{},
                                            {{"c", {"node-a", "missing"}}},
                                            {{"c", {"node-a"}}},
                                            {{"c", {"node-a", ""}}},
                                            {{"", {"node-a", "node-b"}}}}) {
    YAML::Node out = ApplyProxyChains(d, chains);
    // is() tests identity, so the very same node must come back, not a modified copy.
    EXPECT_TRUE(out.is(d)) << (chains.empty() ? "none" : chains[0].name);
  }
  YAML::Node noProxies = YamlMap("proxy-groups: []\nproxies: []\n");
  EXPECT_TRUE(ApplyProxyChains(noProxies, {{"c", {"a", "b"}}}).is(noProxies));
}

TEST(ProxyChains, HopsAreCopiesLinkedByDialerProxy) {
  YAML::Node d = YamlMap(ProfileWithRules({"MATCH,PROXY"}));
  const std::string before = EncodeYaml(d).value();
  // Hops are listed first to last, so the added entry dials through node-b and carries the fields
  // of the last hop, node-a.
  YAML::Node out = ApplyProxyChains(d, {{"c", {"node-b", "node-a"}}});
  EXPECT_EQ(EncodeYaml(d).value(), before);  // the input document is left as it was
  YAML::Node proxies = out["proxies"];
  // The two nodes the chain names, plus the one chain entry.
  ASSERT_EQ(proxies.size(), 3u);
  EXPECT_EQ(proxies[2]["name"].Scalar(), "🔗 c");
  EXPECT_EQ(proxies[2]["dialer-proxy"].Scalar(), "node-b");
  EXPECT_EQ(proxies[2]["password"].Scalar(), "0123");
  // The original hop is untouched and not shared with its copy.
  EXPECT_EQ(d["proxies"][0]["name"].Scalar(), "node-a");
  EXPECT_FALSE(d["proxies"][0]["dialer-proxy"]);
  // No '&' means the copy is written out in full, not as a YAML anchor shared with the hop it came
  // from.
  EXPECT_EQ(EncodeYaml(out).value().find('&'), std::string::npos);
  EXPECT_EQ(out["proxy-groups"][0]["proxies"].size(), 4u);
}

// --- ports and the controller address -------------------------------------------------

TEST(ControllerAddress, Normalisation) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "127.0.0.1:9090"},
      {"   ", "127.0.0.1:9090"},
      {"9091", "127.0.0.1:9091"},
      {" 0.0.0.0:9092 ", "0.0.0.0:9092"},
      {"localhost:80", "localhost:80"},
      {"[::1]:9090", "[::1]:9090"},
      {"http://user:pw@127.0.0.2:9093/ui?x=1", "127.0.0.2:9093"},
      {"https://[::1]:443/", "[::1]:443"},
      {"http://example.com/", "127.0.0.1:9090"},  // no port
      {"::1:9090", "127.0.0.1:9090"},             // too many colons
      {":9090", "127.0.0.1:9090"},
      {"host:", "127.0.0.1:9090"},
      {"garbage", "127.0.0.1:9090"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeControllerHostPort(c.in), c.want) << c.in;
}

TEST(ControllerAddress, BaseURLAndSecret) {
  // The base URL goes through the same normalisation, so invalid input resets it to the default
  // address.
  UpdateAPIBaseURL("9090");
  EXPECT_EQ(APIBaseURL(), "http://127.0.0.1:9090");
  UpdateAPIBaseURL("[::1]:9191");
  EXPECT_EQ(APIBaseURL(), "http://[::1]:9191");
  EXPECT_EQ(APIURL("configs"), "http://[::1]:9191/configs");
  // A leading slash on the path is not doubled.
  EXPECT_EQ(APIURL("/proxies"), "http://[::1]:9191/proxies");
  UpdateAPIBaseURL("nonsense");
  EXPECT_EQ(APIBaseURL(), "http://127.0.0.1:9090");

  // The secret is 32 lowercase hex characters, and a second call returns the same object, so it is
  // made once and kept.
  const std::string& secret = APISecret();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&APISecret(), &secret);
}

TEST_F(RuntimeBuild, PickFreePortSkipsBusyPorts) {
  // A free port is held busy, so pickFreePort, starting there, must move on to a port that can
  // still be listened on.
  int start = freePort();
  BusyPort busy(start);
  ASSERT_TRUE(busy.Bound());
  int got = detail::pickFreePort("127.0.0.1", start);
  EXPECT_NE(got, start);
  EXPECT_TRUE(sys::CanListenTCP("127.0.0.1", got));
  EXPECT_FALSE(sys::CanListenTCP("127.0.0.1", start));
}

// A busy wanted port is replaced by the next free one, and that choice stays
// for the life of the process: the system proxy keeps pointing at it.
TEST_F(RuntimeBuild, BusyProxyPortIsReplacedAndKeptForTheProcess) {
  // The default port when it and the next are free, else a free pair. The
  // port is held from the moment it is chosen: another program on the
  // machine may take a port between a check and a bind.
  int port = 7890;
  std::unique_ptr<BusyPort> busy;
  // Up to 50 tries to hold a port whose successor is free, because the test expects the
  // replacement to be port + 1; the bound below 65534 keeps port + 1 a valid port.
  for (int attempt = 0; attempt < 50; ++attempt) {
    busy = std::make_unique<BusyPort>(port);
    if (busy->Bound() && port < 65534 && sys::CanListenTCP("127.0.0.1", port + 1)) break;
    busy.reset();
    port = freePort();
  }
  ASSERT_TRUE(busy);
  int ctrl = freePort();
  saveSetting("network",
              {{"mixedPort", port}, {"externalController", Sprintf("127.0.0.1:%d", ctrl)}});
  addProfile("p", "local", ProfileWithRules({"MATCH,PROXY"}));
  // Before any build, no port has been resolved and GetProxyPort reports the stored setting.
  EXPECT_EQ(EffectiveProxyPort(), 0);
  EXPECT_EQ(GetProxyPort(), port);  // the setting, before any build

  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  EXPECT_EQ(YamlMap(runtimeText())["mixed-port"].Scalar(), std::to_string(port + 1));
  EXPECT_EQ(EffectiveProxyPort(), port + 1);
  bool warned = false;
  for (const auto& e : logger::Buffer().GetAll()) {
    // The log must hold the exact warning line naming both the busy port and its replacement.
    warned = warned || e.payload == Sprintf("порт прокси %d занят другим процессом, используем %d",
                                            port, port + 1);
  }
  EXPECT_TRUE(warned);

  // Once the wanted port is released, the build still uses port + 1, because the choice made
  // earlier is kept.
  busy.reset();
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  EXPECT_EQ(EffectiveProxyPort(), port + 1);
  // A changed setting waits for the next start of the program.
  saveSetting("network", {{"mixedPort", port + 5}});
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  EXPECT_EQ(YamlMap(runtimeText())["mixed-port"].Scalar(), std::to_string(port + 1));
  EXPECT_EQ(GetProxyPort(), port + 1);
}

TEST_F(RuntimeBuild, BusyControllerPortKeepsItsHost) {
  int proxy = freePort();
  int ctrl = freePort();
  BusyPort busy(ctrl);
  ASSERT_TRUE(busy.Bound());
  saveSetting("network",
              {{"mixedPort", proxy}, {"externalController", Sprintf("http://0.0.0.0:%d/", ctrl)}});
  addProfile("p", "local", ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  std::string written = YamlMap(runtimeText())["external-controller"].Scalar();
  EXPECT_TRUE(written.starts_with("0.0.0.0:")) << written;
  EXPECT_NE(written, Sprintf("0.0.0.0:%d", ctrl));
  EXPECT_EQ(APIBaseURL(), "http://" + written);
}

TEST_F(RuntimeBuild, ZeroMixedPortWritesThePortAndResolvesAgainNextTime) {
  int ctrl = freePort();
  saveSetting(
      "network",
      {{"mixedPort", 0}, {"port", 0}, {"externalController", Sprintf("127.0.0.1:%d", ctrl)}});
  // The profile's own ports 1 and 2 are replaced by those the settings resolve to.
  addProfile("p", "local", "mixed-port: 1\nport: 2\nrules: []\n");
  // Neither port set: the default 7890 is wanted (or its substitute).
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  EXPECT_NE(EffectiveProxyPort(), 0);
  // Clears the ports this process has resolved, so the next build chooses again.
  detail::resetResolvedPorts();
  saveSetting("network", {{"mixedPort", 0}, {"port", 8111}});
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  YAML::Node built = YamlMap(runtimeText());
  // With only port set, mixed-port is left out and port is written; nothing is resolved for
  // mixed-port, so EffectiveProxyPort stays 0 while GetProxyPort reports 8111.
  EXPECT_FALSE(built["mixed-port"]);
  EXPECT_EQ(built["port"].Scalar(), "8111");
  EXPECT_EQ(EffectiveProxyPort(), 0);
  EXPECT_EQ(GetProxyPort(), 8111);
}

// --- failures write nothing -------------------------------------------------------------

TEST_F(RuntimeBuild, FailedBuildLeavesThePreviousFileByteForByte) {
  useFreePorts();
  addProfile("good", "local", ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(BuildRuntimeConfig("good", "", "", false));
  const std::string before = runtimeText();

  // Nowhere is neither a group nor a node, so the reference check fails with an error naming both
  // the rule and the target.
  addProfile("dangling", "local", ProfileWithRules({"DOMAIN,a.com,Nowhere"}));
  Status s = BuildRuntimeConfig("dangling", "", "", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "проверка целостности ссылок конфигурации не пройдена: правило [DOMAIN,a.com,Nowhere] "
            "ссылается на несуществующую группу/узел: Nowhere");
  EXPECT_EQ(runtimeText(), before);

  // A service route to a policy the profile lacks fails the same way.
  saveSetting("route_services", {{"enabled", true}, {"services", {{"ru", "proxy"}}}});
  addProfile("nopolicy", "local", "proxies: []\nrules: [MATCH,DIRECT]\n");
  ASSERT_FALSE(BuildRuntimeConfig("nopolicy", "", "", false));
  EXPECT_EQ(runtimeText(), before);

  // Unclosed YAML fails while reading the profile, before any reference check.
  WriteText(subs("broken.yaml"), "rules: [\n");
  s = BuildRuntimeConfig("broken", "", "", false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("не удалось прочитать или восстановить конфигурацию: "))
      << s.error().Text();
  EXPECT_EQ(runtimeText(), before);
  // Every file of the runtime folder is the previous one: no temporary left.
  int files = 0;
  // Counts every entry in the runtime folder; only the file from the good build may be there.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "runtime")) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(RuntimeBuild, RebuildWithoutRuntimeFileNamesItsPath) {
  // With no runtime file present, the error message contains the full path it looked for.
  Status s = BuildRuntimeConfig("config.yaml", "", "", false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("не удалось прочитать базовую конфигурацию: "));
  EXPECT_NE(s.error().Text().find("(путь: " + (dir_ / "runtime" / "config.yaml").string() + ")"),
            std::string::npos)
      << s.error().Text();
  // A runtime file that is a YAML sequence rather than a map fails with a parse error.
  WriteText(dir_ / "runtime" / "config.yaml", "- not a map\n");
  s = BuildRuntimeConfig("", "", "", false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("не удалось разобрать базовую конфигурацию: "));
}

// --- the offline view ---------------------------------------------------------------------

TEST_F(RuntimeBuild, OfflineDataAndGroupOrder) {
  // Zeta lists a number among its proxies, and Odd repeats its name key.
  addProfile("p", "local",
             "mode: global\n"
             "proxies:\n  - {name: n1, type: ss, server: a, port: 1, cipher: x, password: y}\n"
             "proxy-groups:\n"
             "  - {name: Zeta, type: select, proxies: [n1, DIRECT, 5]}\n"
             "  - {name: Auto, type: url-test, proxies: [n1]}\n"
             "  - {name: Odd, type: relay, name: ignored}\n");
  json got = GetOfflineData("p").value();
  EXPECT_EQ(got["mode"], "global");
  // groupOrder follows the order of the groups in the profile.
  EXPECT_EQ(got["groupOrder"], json({"Zeta", "Auto", "Odd"}));
  // Proxy nodes appear in the groups map with only their name and type.
  EXPECT_EQ(got["groups"]["n1"], json({{"name", "n1"}, {"type", "ss"}}));
  // select becomes Selector with an empty now, and the numeric entry is dropped from all. url-test
  // becomes URLTest, and relay is kept as written.
  EXPECT_EQ(got["groups"]["Zeta"],
            json({{"name", "Zeta"}, {"type", "Selector"}, {"now", ""}, {"all", {"n1", "DIRECT"}}}));
  EXPECT_EQ(got["groups"]["Auto"]["type"], "URLTest");
  EXPECT_EQ(got["groups"]["Odd"]["type"], "relay");
  EXPECT_FALSE(GetOfflineData("missing"));

  // Unparseable YAML, or YAML with no proxy-groups, gives an empty order; groups may be written in
  // flow or block style, with name anywhere in the entry.
  EXPECT_TRUE(ExtractGroupOrder("proxy-groups: [").empty());
  EXPECT_TRUE(ExtractGroupOrder("rules: []\n").empty());
  EXPECT_EQ(ExtractGroupOrder("proxy-groups:\n  - {type: select, name: B}\n  - name: A\n"),
            (Rules{"B", "A"}));
}

}  // namespace
}  // namespace tev::clash
