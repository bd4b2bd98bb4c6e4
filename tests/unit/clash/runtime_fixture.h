// Shared pieces of the runtime-configuration tests: a data directory with
// the process-wide runtime state reset, settings written the way the page
// saves them, free local ports, and a readable line diff for golden files.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clash/internal.h"
#include "core/clash/runtime_config.h"
#include "core/clash/tun_probe.h"
#include "core/clash/yaml_doc.h"
#include "core/sys/net.h"
#include "core/sys/process.h"
#include "core/utils/settings.h"
#include "profile_fixture.h"
#include "support/local_server.h"

namespace tev::clash::test {

// The map `text` holds; a text that does not parse fails the test.
inline YAML::Node YamlMap(const std::string& text) {
  Result<YAML::Node> d = ParseYamlMap(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : YAML::Node(YAML::NodeType::Map);
}

// A listener that keeps a local port busy until it goes away.
class BusyPort {
 public:
  explicit BusyPort(int port) { server_.Start("127.0.0.1", port); }
  bool Bound() const { return server_.Up(); }
  void Release() { server_.Stop(); }

 private:
  tev::test::LocalServer server_;
};

class RuntimeDir : public ProfileDir {
 protected:
  void SetUp() override {
    ProfileDir::SetUp();
    detail::resetResolvedPorts();
    detail::resetTunProbeCache();
    SetCoreRunningCheck(nullptr);
  }
  void TearDown() override {
    detail::resetResolvedPorts();
    SetCoreRunningCheck(nullptr);
  }

  void saveSetting(const std::string& name, const nlohmann::json& value) {
    ASSERT_TRUE(SaveSetting(name, value)) << name;
  }

  // Network settings on ports that are free now, so that a build keeps them.
  void useFreePorts() {
    proxyPort_ = freePort();
    controllerPort_ = freePort();
    while (controllerPort_ == proxyPort_) controllerPort_ = freePort();
    saveSetting("network",
                {{"mixedPort", proxyPort_},
                 {"externalController", "127.0.0.1:" + std::to_string(controllerPort_)}});
  }

  static int freePort() {
    std::optional<int> p = sys::SystemAssignedTCPPort("127.0.0.1");
    EXPECT_TRUE(p);
    return p.value_or(0);
  }

  std::string runtimeText() const { return tev::test::ReadText(dir_ / "runtime" / "config.yaml"); }

  // The written file passes devcore's configuration check, which refuses
  // what the real core refuses.
  void expectCoreAccepts() {
    tev::test::TempDir home;
    auto check = sys::RunProcess(
        TEV_DEVCORE_BIN,
        {"-t", "-f", (dir_ / "runtime" / "config.yaml").string(), "-d", home.path().string()});
    ASSERT_TRUE(check) << check.error().Text();
    EXPECT_EQ(check->exitCode, 0) << check->output;
  }

  int proxyPort_ = 0;
  int controllerPort_ = 0;
};

// Lines removed from `want` ("-") and added in `got` ("+"), with two lines
// of context, from a longest-common-subsequence alignment; empty when equal.
inline std::string LineDiff(const std::string& want, const std::string& got) {
  auto split = [](const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < s.size()) {
      std::size_t end = s.find('\n', start);
      if (end == std::string::npos) end = s.size();
      lines.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  };
  std::vector<std::string> a = split(want), b = split(got);
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  struct Line {
    char tag;
    std::string text;
  };
  std::vector<Line> lines;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      lines.push_back({' ', a[i++]});
      ++j;
    } else if (i < a.size() && (j == b.size() || lcs[i + 1][j] >= lcs[i][j + 1])) {
      lines.push_back({'-', a[i++]});
    } else {
      lines.push_back({'+', b[j++]});
    }
  }
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    bool shown = false;
    for (std::size_t d = (k >= 2 ? k - 2 : 0); d <= k + 2 && d < lines.size(); ++d) {
      shown = shown || lines[d].tag != ' ';
    }
    if (shown) out += std::string(1, lines[k].tag) + " " + lines[k].text + "\n";
  }
  return out;
}

}  // namespace tev::clash::test
