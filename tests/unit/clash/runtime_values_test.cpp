// What the runtime builder writes, checked against what the core really
// reads: values it would refuse (and with them the whole file), keys it
// never reads, listeners that would collide, and additions that exist only
// in one kind of core.
#include "core/clash/controller_access.h"
#include "core/clash/rules.h"
#include "core/clash/yaml_doc.h"
#include "core/logger/logger.h"
#include "runtime_fixture.h"

namespace tev::clash {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Rules = std::vector<std::string>;
using test::BusyPort;
using test::ProfileWithRules;

YAML::Node doc(const std::string& text) {
  Result<YAML::Node> d = ParseYamlMap(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : YAML::Node(YAML::NodeType::Map);
}

bool logged(const std::string& text) {
  for (const auto& e : logger::Buffer().GetAll()) {
    if (e.payload == text) return true;
  }
  return false;
}

class RuntimeValues : public test::RuntimeDir {
 protected:
  YAML::Node built() { return doc(runtimeText()); }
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

}  // namespace
}  // namespace tev::clash
