// Every golden conversion of tests/fixtures/xray through the core's own
// configuration check: devcore -t, run as a real child process, must accept
// each expected.yaml and the profile ToMihomoYAML makes of input.json now;
// and a devcore running each one lists every proxy and group it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "core/xrayconv/convert/convert.h"
#include "harness.h"

namespace tev::test {
namespace {

namespace fs = std::filesystem;

fs::path goldenRoot() { return FixtureDir("xray"); }

std::vector<fs::path> goldenCases() {
  std::vector<fs::path> dirs;
  for (const std::string& name : FixtureCases("xray")) dirs.push_back(goldenRoot() / name);
  return dirs;
}

DevcoreRun checkRun(const std::string& yaml, const TempDir& home) {
  return {{"-t", "-config", Base64(yaml), "-d", home.path().string()}, {}};
}

TEST(XrayConvertCore, EveryGoldenProfilePassesTheCoreCheck) {
  std::vector<fs::path> dirs = goldenCases();
  ASSERT_GE(dirs.size(), 4u) << goldenRoot();
  TempDir home;
  std::vector<std::string> labels;
  std::vector<DevcoreRun> runs;
  for (const fs::path& dir : dirs) {
    std::string expected = ReadText(dir / "expected.yaml");
    ASSERT_FALSE(expected.empty()) << dir;
    labels.push_back(dir.filename().string() + "/expected.yaml");
    runs.push_back(checkRun(expected, home));
    auto now = convert::ToMihomoYAML(ReadText(dir / "input.json"));
    ASSERT_TRUE(now.has_value()) << dir << ": " << now.error().Text();
    if (*now != expected) {
      labels.push_back(dir.filename().string() + " converted now");
      runs.push_back(checkRun(*now, home));
    }
  }
  std::vector<RunResult> results = RunDevcoreAll(runs);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(results[i].code, 0) << results[i].out << results[i].err;
    EXPECT_NE(results[i].out.find("test is successful"), std::string::npos)
        << results[i].out << results[i].err;
  }
}

// The profile without the listeners and controller the harness writes for
// the devcore it starts.
std::string withoutListeners(const std::string& yaml) {
  std::istringstream in(yaml);
  std::string out, line;
  while (std::getline(in, line)) {
    bool ours = false;
    for (std::string_view key : {"mixed-port:", "external-controller:", "log-level:", "secret:"}) {
      ours = ours || line.starts_with(key);
    }
    if (!ours) out += line + "\n";
  }
  return out;
}

TEST(XrayConvertCore, ARunningCoreListsEveryProxyAndGroupOfEachGolden) {
  for (const fs::path& dir : goldenCases()) {
    SCOPED_TRACE(dir.filename().string());
    const std::string expected = ReadText(dir / "expected.yaml");
    std::unique_ptr<Devcore> dc = Devcore::Start(withoutListeners(expected));
    ASSERT_TRUE(dc);
    Json proxies = dc->ApiJson("/proxies")["proxies"];
    YAML::Node doc = YAML::Load(expected);
    std::size_t names = 0;
    for (const char* list : {"proxies", "proxy-groups"}) {
      for (const YAML::Node& item : doc[list]) {
        const std::string name = item["name"].as<std::string>();
        EXPECT_TRUE(proxies.contains(name)) << name;
        ++names;
      }
    }
    EXPECT_GT(names, 2u);
  }
}

// The check tells a sound profile from a broken one: the same conversion
// with one proxy listed twice is refused.
TEST(XrayConvertCore, TheCheckRefusesADuplicateName) {
  auto yaml = convert::ToMihomoYAML(
      R"js({"outbounds": [{"tag": "a", "protocol": "socks", "settings": {"address": "127.0.0.1", "port": 1080}}]})js");
  ASSERT_TRUE(yaml.has_value()) << yaml.error().Text();
  const std::string item =
      "  - name: a\n    type: socks5\n    server: 127.0.0.1\n    port: 1080\n"
      "    udp: true\n";
  std::string broken = *yaml;
  std::size_t at = broken.find(item);
  ASSERT_NE(at, std::string::npos) << broken;
  broken.insert(at, item);
  TempDir home;
  std::vector<RunResult> results = RunDevcoreAll({checkRun(*yaml, home), checkRun(broken, home)});
  EXPECT_EQ(results[0].code, 0) << results[0].out << results[0].err;
  EXPECT_EQ(results[1].code, 1) << results[1].out << results[1].err;
  EXPECT_NE((results[1].out + results[1].err).find("duplicate"), std::string::npos)
      << results[1].out;
}

}  // namespace
}  // namespace tev::test
