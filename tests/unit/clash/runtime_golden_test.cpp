// Golden files of the runtime configuration: every folder under
// tests/fixtures/runtime holds a profile, the settings and routing around
// it (case.json) and the config.yaml a build must write (expected.yaml).
// The written file is compared line by line and must pass devcore's -t.
//
// Texts may hold {{MIXED_PORT}}, {{CONTROLLER_PORT}} (free ports chosen by
// the test) and {{SECRET}} (this process's controller secret). With
// TEV_UPDATE_GOLDEN=1 the expected files are rewritten from the builds;
// review the change before committing it.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/clash/controller_access.h"
#include "core/clash/rules.h"
#include "core/clash/yaml_doc.h"
#include "runtime_fixture.h"

namespace tev::clash {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tev::test::ReadText;
using tev::test::WriteText;

fs::path goldenRoot() { return tev::test::FixtureDir("runtime"); }
std::vector<std::string> goldenCases() { return tev::test::FixtureCases("runtime"); }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class RuntimeGolden : public test::RuntimeDir, public ::testing::WithParamInterface<std::string> {
 protected:
  // The secret as the writer puts it into YAML: quoted when it could read
  // as a number.
  static std::string secretText() {
    YAML::Node doc(YAML::NodeType::Map);
    doc["s"] = StringNode(APISecret());
    std::string text = EncodeYaml(doc).value_or("s: ?\n");
    return text.substr(3, text.size() - 4);
  }
  std::string fill(std::string text) const {
    text = replaceAll(text, "{{MIXED_PORT}}", std::to_string(proxyPort_));
    text = replaceAll(text, "{{CONTROLLER_PORT}}", std::to_string(controllerPort_));
    return replaceAll(text, "{{SECRET}}", secretText());
  }
  std::string unfill(std::string text) const {
    text = replaceAll(text, "secret: " + secretText() + "\n", "secret: {{SECRET}}\n");
    text = replaceAll(text, "port: " + std::to_string(proxyPort_) + "\n", "port: {{MIXED_PORT}}\n");
    return replaceAll(text, "127.0.0.1:" + std::to_string(controllerPort_),
                      "127.0.0.1:{{CONTROLLER_PORT}}");
  }

  // Lays down the profile, its routing and the settings of case.json.
  void arrange(const fs::path& dir, const json& c) {
    const std::string id = "1700000000000";
    addProfile(id, c.value("type", "local"), ReadText(dir / "profile.yaml"));
    if (c.contains("apps")) {
      ASSERT_TRUE(SaveAppRouting(id, c["apps"].value("mode", ""),
                                 c["apps"].value("apps", std::vector<std::string>{})));
    }
    if (c.contains("overlay")) {
      ASSERT_TRUE(SaveRuleOverlay(id, c["overlay"].value("add", std::vector<std::string>{}),
                                  c["overlay"].value("delete", std::vector<std::string>{})));
    }
    json network = {{"mixedPort", proxyPort_},
                    {"externalController", "127.0.0.1:" + std::to_string(controllerPort_)}};
    json settings = c.value("settings", json::object());
    if (settings.contains("network")) network.update(settings["network"]);
    settings["network"] = network;
    for (auto& [name, value] : settings.items()) saveSetting(name, value);
  }
};

TEST_P(RuntimeGolden, BuildMatchesTheExpectedFileAndPassesTheCoreCheck) {
  const fs::path dir = goldenRoot() / GetParam();
  proxyPort_ = freePort();
  controllerPort_ = freePort();
  while (controllerPort_ == proxyPort_) controllerPort_ = freePort();
  json c = json::parse(fill(ReadText(dir / "case.json")));
  ASSERT_NO_FATAL_FAILURE(arrange(dir, c));

  Status s = BuildRuntimeConfig(c.value("profile", "1700000000000"), c.value("mode", ""),
                                c.value("logLevel", ""), c.value("tun", false));
  ASSERT_TRUE(s) << s.error().Text();
  std::string got = runtimeText();
  if (const char* update = std::getenv("TEV_UPDATE_GOLDEN"); update && *update == '1') {
    WriteText(dir / "expected.yaml", unfill(got));
  }
  std::string want = fill(ReadText(dir / "expected.yaml"));
  EXPECT_TRUE(got == want) << "config.yaml differs from " << (dir / "expected.yaml").string()
                           << " (- expected, + written):\n"
                           << test::LineDiff(want, got);

  expectCoreAccepts();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RuntimeGolden, ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace tev::clash
