// What the runtime builder writes, checked against what the core really
// reads: values it would refuse (and with them the whole file), keys it
// never reads, listeners that would collide, and additions that exist only
// in one kind of core.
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

bool logged(const std::string& text) {
  for (const auto& e : logger::Buffer().GetAll()) {
    if (e.payload == text) return true;
  }
  return false;
}

class RuntimeValues : public test::RuntimeDir {
 protected:
  YAML::Node built() { return YamlMap(runtimeText()); }
  // `n` consecutive ports that are free now, the first of them returned.
  static int freeRun(int n) {
    for (int tries = 0; tries < 50; ++tries) {
      int start = freePort();
      bool ok = start + n < 65535;
      for (int i = 1; ok && i < n; ++i) ok = sys::CanListenTCP("127.0.0.1", start + i);
      if (ok) return start;
    }
    ADD_FAILURE() << "no run of free ports";
    return 0;
  }
};

// The core knows debug, info, warning, error and silent, and refuses the
// whole file for any other level; the program's own spelling is "warn".
TEST_F(RuntimeValues, LogLevelIsWrittenInTheCoresSpelling) {
  useFreePorts();
  addProfile("p", "local", ProfileWithRules({"MATCH,PROXY"}));
  struct {
    std::string in, want;
  } cases[] = {
      {"", "info"},         {"warn", "warning"},  {" WARNING ", "warning"}, {"Warn", "warning"},
      {"debug", "debug"},   {"trace", "debug"},   {"error", "error"},       {"fatal", "error"},
      {"silent", "silent"}, {"SILENT", "silent"}, {"verbose", "info"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(BuildRuntimeConfig("p", "", c.in, false)) << c.in;
    EXPECT_EQ(built()["log-level"].Scalar(), c.want) << c.in;
  }
  expectCoreAccepts();
}

// The core's keep-alive keys are keep-alive-interval and disable-keep-alive;
// tcp-keep-alive and tcp-keep-alive-interval are read by nothing, and an
// older runtime file that carries them loses them on the next build.
TEST_F(RuntimeValues, KeepAliveGoesUnderTheKeysTheCoreReads) {
  addProfile(
      "p", "local",
      "tcp-keep-alive: true\ntcp-keep-alive-interval: 99\n" + ProfileWithRules({"MATCH,PROXY"}));
  struct {
    bool on;
    int interval;
  } cases[] = {{true, 30}, {false, 15}, {true, 0}};
  for (const auto& c : cases) {
    int proxy = freePort(), ctrl = freePort();
    detail::resetResolvedPorts();
    saveSetting("network", {{"mixedPort", proxy},
                            {"externalController", Sprintf("127.0.0.1:%d", ctrl)},
                            {"tcpKeepAlive", c.on},
                            {"tcpKeepAliveInterval", c.interval}});
    ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
    YAML::Node d = built();
    EXPECT_EQ(d["keep-alive-interval"].Scalar(), std::to_string(c.interval));
    EXPECT_EQ(d["disable-keep-alive"].Scalar(), c.on ? "false" : "true");
    EXPECT_FALSE(d["tcp-keep-alive"]);
    EXPECT_FALSE(d["tcp-keep-alive-interval"]);
  }
}

// In port-only mode the proxy port is the setting's own; the controller
// address is still resolved once and kept, so a reload while our core
// holds it does not move the controller away from the running core.
TEST_F(RuntimeValues, PortOnlyModeKeepsTheControllerWhileTheCoreHoldsIt) {
  int port = freePort();
  int ctrl = freePort();
  while (ctrl == port) ctrl = freePort();
  saveSetting(
      "network",
      {{"mixedPort", 0}, {"port", port}, {"externalController", Sprintf("127.0.0.1:%d", ctrl)}});
  addProfile("p", "local", ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  const std::string first = built()["external-controller"].Scalar();
  EXPECT_EQ(first, Sprintf("127.0.0.1:%d", ctrl));

  SetCoreRunningCheck([] { return true; });
  BusyPort core(ctrl);  // the running core listens there now
  ASSERT_TRUE(core.Bound());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
    YAML::Node d = built();
    EXPECT_EQ(d["external-controller"].Scalar(), first) << i;
    EXPECT_EQ(d["port"].Scalar(), std::to_string(port));
    EXPECT_FALSE(d["mixed-port"]);
  }
  EXPECT_EQ(APIBaseURL(), "http://" + first);
}

// The core opens the HTTP listener before the mixed one: the profile's own
// plain ports beside our mixed port would take it, or each other's.
TEST_F(RuntimeValues, TheProfilesPlainPortsGiveWayToOurs) {
  useFreePorts();
  addProfile("mixed", "local",
             "port: 7890\nsocks-port: 7891\nredir-port: 7892\ntproxy-port: 7893\n" +
                 ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(BuildRuntimeConfig("mixed", "", "", false));
  YAML::Node d = built();
  EXPECT_EQ(d["mixed-port"].Scalar(), std::to_string(proxyPort_));
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port"}) {
    EXPECT_FALSE(d[key]) << key;
  }
  expectCoreAccepts();

  // Port-only mode: the profile's mixed port goes, and so does a plain
  // listener on our port.
  detail::resetResolvedPorts();
  int port = freePort();
  saveSetting("network", {{"mixedPort", 0},
                          {"port", port},
                          {"externalController", Sprintf("127.0.0.1:%d", controllerPort_)}});
  addProfile(
      "portonly", "local",
      Sprintf("socks-port: %d\nredir-port: 7892\n", port) + ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(BuildRuntimeConfig("portonly", "", "", false));
  d = built();
  EXPECT_EQ(d["port"].Scalar(), std::to_string(port));
  EXPECT_FALSE(d["mixed-port"]);
  EXPECT_FALSE(d["socks-port"]);
  EXPECT_EQ(d["redir-port"].Scalar(), "7892");
}

// The proxy port and the controller never share a port: a busy proxy
// port's substitute passes over the controller's, and a controller set to
// the proxy's own port moves off it.
TEST_F(RuntimeValues, TheProxyAndTheControllerNeverShareAPort) {
  struct Case {
    const char* name;
    int ctrlOffset;  // the controller's port, from the wanted proxy port
    bool proxyBusy;
    int wantProxyOffset;
  } cases[] = {
      {"a busy proxy port next to the controller's", 1, true, 2},
      {"the controller on the proxy's port", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::resetResolvedPorts();
    int want = freeRun(4);
    int ctrl = want + c.ctrlOffset;
    saveSetting("network",
                {{"mixedPort", want}, {"externalController", Sprintf("127.0.0.1:%d", ctrl)}});
    addProfile("p", "local", ProfileWithRules({"MATCH,PROXY"}));
    {
      std::unique_ptr<BusyPort> busy;
      if (c.proxyBusy) busy = std::make_unique<BusyPort>(want);
      ASSERT_TRUE(!busy || busy->Bound());
      ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
    }
    YAML::Node d = built();
    const std::string mixed = d["mixed-port"].Scalar();
    const std::string controller = d["external-controller"].Scalar();
    EXPECT_EQ(mixed, std::to_string(want + c.wantProxyOffset));
    EXPECT_NE("127.0.0.1:" + mixed, controller);
    if (c.ctrlOffset != 0) {
      EXPECT_EQ(controller, Sprintf("127.0.0.1:%d", ctrl));
    }
  }
}

// `listeners` entries are listeners of the document too: a substitute for a
// busy port never lands on one, and one that sits on our port is dropped.
TEST_F(RuntimeValues, ListenerEntriesNeverShareOurPorts) {
  int want = freeRun(3);
  int ctrl = freePort();
  saveSetting("network",
              {{"mixedPort", want}, {"externalController", Sprintf("127.0.0.1:%d", ctrl)}});
  addProfile("p", "local",
             Sprintf("listeners:\n"
                     "  - {name: side, type: socks, port: %d, listen: 127.0.0.1}\n"
                     "  - {name: other, type: http, port: 1, listen: 127.0.0.1}\n",
                     want + 1) +
                 ProfileWithRules({"MATCH,PROXY"}));
  {
    BusyPort busy(want);
    ASSERT_TRUE(busy.Bound());
    ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  }
  YAML::Node d = built();
  EXPECT_EQ(d["mixed-port"].Scalar(), std::to_string(want + 2));
  ASSERT_EQ(d["listeners"].size(), 2u);

  // The kept port is ours for the life of the process: a profile's listener
  // that wants it is left out, with a word in the log.
  addProfile("q", "local",
             Sprintf("listeners:\n"
                     "  - {name: clash, type: socks, port: %d, listen: 127.0.0.1}\n"
                     "  - {name: api, type: http, port: %d}\n"
                     "  - {name: other, type: http, port: 1, listen: 127.0.0.1}\n",
                     want + 2, ctrl) +
                 ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(BuildRuntimeConfig("q", "", "", false));
  d = built();
  ASSERT_EQ(d["listeners"].size(), 1u);
  EXPECT_EQ(d["listeners"][0]["name"].Scalar(), "other");
  EXPECT_TRUE(logged(
      Sprintf("слушатель профиля %q убран: порт %d нужен самой программе", "clash", want + 2)));
  EXPECT_TRUE(
      logged(Sprintf("слушатель профиля %q убран: порт %d нужен самой программе", "api", ctrl)));
}

// The core takes the target of AND, OR, NOT, SUB-RULE and the three *-REGEX
// types from the last field: a comma inside a regular expression is part
// of its payload.
TEST(RuleTargets, SmartRoutingReadsTheTargetWhereTheCoreDoes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"DOMAIN-REGEX,^a{1,3}\\.com$,Proxy", "DOMAIN-REGEX,^a{1,3}\\.com$,⚡ Смарт"},
      {"PROCESS-NAME-REGEX,^(a|b){2,}\\.exe$,Proxy",
       "PROCESS-NAME-REGEX,^(a|b){2,}\\.exe$,⚡ Смарт"},
      {"PROCESS-PATH-REGEX,.*,DIRECT", "PROCESS-PATH-REGEX,.*,DIRECT"},
      {"domain-regex,x{1,2},REJECT", "domain-regex,x{1,2},REJECT"},
      {"OR,((DOMAIN,a.com),(DOMAIN-REGEX,b{1,2})),Proxy",
       "OR,((DOMAIN,a.com),(DOMAIN-REGEX,b{1,2})),⚡ Смарт"},
      {"DOMAIN,a.com,Proxy,extra", "DOMAIN,a.com,⚡ Смарт,extra"},
  };
  for (const auto& c : cases) EXPECT_EQ(SmartRoutedRules({c.in}), Rules{c.want}) << c.in;
}

TEST(RuleTargets, ReferenceCheckReadsTheTargetWhereTheCoreDoes) {
  const std::string base =
      "proxies:\n  - {name: n, type: ss, server: a, port: 1, cipher: x, password: y}\n"
      "proxy-groups:\n  - {name: G, type: select, proxies: [n]}\n"
      "sub-rules:\n  sub: [MATCH,G]\n"
      "rules:\n  - ";
  struct {
    std::string rule;
    std::string missing;  // the target the check must name, empty when sound
  } cases[] = {
      {"DOMAIN-REGEX,^a{1,3}\\.com$,G", ""},
      {"PROCESS-NAME-REGEX,^(a|b){2,}$,n", ""},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,Nowhere", "Nowhere"},
      {"PROCESS-PATH-REGEX,x{1,2},Gone", "Gone"},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),G", ""},
      {"NOT,((DOMAIN,a.com)),Nowhere", "Nowhere"},
      {"SUB-RULE,(NETWORK,tcp),sub", ""},
  };
  for (const auto& c : cases) {
    // Single-quoted: the backslashes stay as they are.
    Status s = ValidateClashReferences(YamlMap(base + "'" + c.rule + "'\n"));
    if (c.missing.empty()) {
      EXPECT_TRUE(s) << c.rule << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.rule;
      EXPECT_EQ(
          s.error().Text(),
          Sprintf("правило [%s] ссылается на несуществующую группу/узел: %s", c.rule, c.missing));
    }
  }
}

// `type: smart` exists only in the smart core; the stock core refuses the
// whole file. The group goes with the smart core on every path, a rebuild
// on top of the runtime file included.
TEST_F(RuntimeValues, SmartGroupOnlyWhileTheSmartCoreIsInstalled) {
  useFreePorts();
  addProfile("p", "local", ProfileWithRules({"DOMAIN,a.com,PROXY", "MATCH,DIRECT"}));
  saveSetting("smart_core", true);
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  ASSERT_EQ(built()["proxy-groups"][0]["name"].Scalar(), "⚡ Смарт");

  saveSetting("smart_core", false);  // switched back to the stock core
  ASSERT_TRUE(BuildRuntimeConfig("", "", "", false));
  YAML::Node d = built();
  ASSERT_EQ(d["proxy-groups"].size(), 1u);
  EXPECT_EQ(d["proxy-groups"][0]["name"].Scalar(), "PROXY");
  expectCoreAccepts();

  // Rules routed to the group have lost their own targets: the runtime file
  // cannot be rebuilt for the stock core, only the profile can.
  saveSetting("smart_core", true);
  saveSetting("smart_route", true);
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  const std::string routed = runtimeText();
  saveSetting("smart_core", false);
  Status s = BuildRuntimeConfig("", "", "", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "правила направлены в группу ⚡ Смарт, а установлено обычное ядро: "
            "выберите профиль, чтобы собрать конфигурацию заново");
  EXPECT_EQ(runtimeText(), routed);
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  EXPECT_EQ(built()["proxy-groups"].size(), 1u);
  EXPECT_EQ(built()["rules"][0].Scalar(), "DOMAIN,a.com,PROXY");
  expectCoreAccepts();
}

// Ports outside 0..65535 and controller addresses without a usable port
// would reach the core: refused when saved, and when a stored record (an
// older version's, or a hand edit) is built.
TEST_F(RuntimeValues, NetworkSettingsTheCoreCannotUseAreRefused) {
  useFreePorts();
  addProfile("p", "local", ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  const std::string before = runtimeText();
  const NetworkConfig stored = GetNetworkConfig().value();
  const std::string address = "нужен вид хост:порт с портом от 1 до 65535";
  struct {
    json change;
    std::string want;
  } cases[] = {
      {{{"externalController", "127.0.0.1:abc"}}, "адрес API \"127.0.0.1:abc\": " + address},
      {{{"externalController", "127.0.0.1:0"}}, "адрес API \"127.0.0.1:0\": " + address},
      {{{"externalController", "127.0.0.1:70000"}}, "адрес API \"127.0.0.1:70000\": " + address},
      {{{"externalController", "70000"}}, "адрес API \"70000\": " + address},
      {{{"externalController", "http://host/"}}, "адрес API \"http://host/\": " + address},
      {{{"externalController", ":9090"}}, "адрес API \":9090\": " + address},
      {{{"externalController", "garbage"}}, "адрес API \"garbage\": " + address},
      {{{"mixedPort", 70000}}, "смешанный порт 70000 вне допустимого диапазона 0–65535"},
      {{{"mixedPort", -1}}, "смешанный порт -1 вне допустимого диапазона 0–65535"},
      {{{"port", 70000}}, "HTTP-порт 70000 вне допустимого диапазона 0–65535"},
      {{{"port", -1}}, "HTTP-порт -1 вне допустимого диапазона 0–65535"},
      {{{"tcpKeepAliveInterval", -1}}, "интервал keep-alive -1: нужно число секунд не меньше 0"},
  };
  for (const auto& c : cases) {
    json bad = stored;
    bad.update(c.change);
    Status s = SaveNetworkConfig(bad.get<NetworkConfig>());
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_EQ(GetNetworkConfig().value(), stored);

    tev::test::WriteText(dir_ / "Settings" / "user_network.json", bad.dump());
    s = BuildRuntimeConfig("p", "", "", false);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Text(), "неверные сетевые настройки: " + c.want);
    EXPECT_EQ(runtimeText(), before);
    saveSetting("network", stored);
  }
  NetworkConfig good = stored;
  for (const char* controller : {"", "  ", "9091", "[::1]:9090", "http://127.0.0.1:9093/ui",
                                 "localhost:80", "0.0.0.0:65535"}) {
    good.externalController = controller;
    EXPECT_TRUE(ValidateNetworkConfig(good)) << controller;
  }
  good.port = 65535;
  good.mixedPort = 0;
  good.tcpKeepAliveInterval = 0;
  ASSERT_TRUE(SaveNetworkConfig(good));
  EXPECT_EQ(GetNetworkConfig().value(), good);
}

// DNS settings the core refuses, and with them the whole file: refused
// when saved, and when a stored record is built.
TEST_F(RuntimeValues, DNSSettingsTheCoreRefusesAreRefused) {
  useFreePorts();
  addProfile("p", "local", ProfileWithRules({"MATCH,PROXY"}));
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  const std::string before = runtimeText();
  const std::string ipOnly = "default-nameserver должен содержать только IP-адреса, а не ";
  struct {
    json change;
    std::string want;
  } cases[] = {
      {{{"nameserver", json::array()}}, "DNS включён, но список nameserver пуст"},
      {{{"respectRules", true}, {"proxyServerNameserver", json::array()}},
       "respect-rules включён, но список proxy-server-nameserver пуст"},
      {{{"defaultNameserver", json::array()}},
       "список default-nameserver пуст: нужен хотя бы один сервер с IP-адресом"},
      {{{"defaultNameserver", {"223.5.5.5", "dns.google"}}}, ipOnly + "\"dns.google\""},
      {{{"defaultNameserver", {"https://dns.alidns.com/dns-query"}}},
       ipOnly + "\"https://dns.alidns.com/dns-query\""},
      {{{"defaultNameserver", {"1.2.3.256"}}}, ipOnly + "\"1.2.3.256\""},
      {{{"defaultNameserver", {"01.2.3.4"}}}, ipOnly + "\"01.2.3.4\""},
      {{{"defaultNameserver", {"1:2:3:4:5:6:7:8:9"}}}, ipOnly + "\"1:2:3:4:5:6:7:8:9\""},
      {{{"enhancedMode", "fakeip"}},
       "неизвестный режим enhanced-mode \"fakeip\": допустимы normal, fake-ip, redir-host"},
      {{{"fallback", {"ftp://1.1.1.1"}}},
       "неизвестная схема DNS-сервера \"ftp://1.1.1.1\" в списке fallback"},
      {{{"nameserver", {" "}}}, "пустой адрес DNS-сервера в списке nameserver"},
  };
  const DNSConfig stored = GetDNSConfig().value();
  for (const auto& c : cases) {
    json bad = stored;
    bad.update(c.change);
    Status s = SaveDNSConfig(bad.get<DNSConfig>());
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_EQ(GetDNSConfig().value(), stored);

    tev::test::WriteText(dir_ / "Settings" / "user_dns.json", bad.dump());
    s = BuildRuntimeConfig("p", "", "", false);
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Text(), "неверные настройки DNS: " + c.want);
    EXPECT_EQ(runtimeText(), before);

    // Off, nothing of it is written: the profile's own section stays.
    bad["enable"] = false;
    EXPECT_TRUE(SaveDNSConfig(bad.get<DNSConfig>())) << c.want;
    saveSetting("dns", stored);
  }
  DNSConfig good = stored;
  good.defaultNameserver = {
      "8.8.8.8",          "8.8.8.8:53",        "tls://1.1.1.1",  "https://1.1.1.1/dns-query",
      "[2001:db8::1]:53", "2001:db8::1",       "udp://[::1]:53", "system://",
      "::ffff:1.2.3.4",   "quic://9.9.9.9:853"};
  good.enhancedMode = "Redir-Host";
  good.respectRules = true;
  ASSERT_TRUE(SaveDNSConfig(good));
  ASSERT_TRUE(BuildRuntimeConfig("p", "", "", false));
  EXPECT_EQ(built()["dns"]["enhanced-mode"].Scalar(), "redir-host");
  expectCoreAccepts();
}

}  // namespace
}  // namespace tev::clash
