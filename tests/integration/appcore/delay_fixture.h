// The delay tests' data folder: the supervisor's (devcore as the core, one
// profile, free ports) with a profile of nodes of every kind the tests
// need, an origin server as the test page, and a second devcore as the
// real HTTP and SOCKS5 upstream of the nodes that really connect.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clash/controller_client.h"

#include "supervisor_fixture.h"

namespace tev::appcore::test {

// A name the controller client must escape in a path: a comma, quotes, an
// emoji, a slash and a percent sign.
inline const std::string kOddName = "Узел, \"кавычки\" 🚀 a/b 100%";
inline const std::string kOddGroup = "Группа/%";

class DelayFixture : public UpstreamFixture {
 protected:
  void SetUp() override {
    UpstreamFixture::SetUp();
    if (HasFatalFailure()) return;
    useProfile(mainProfile(), origin_.Url("/generate_204"));
  }

  // Nodes whose delays devcore makes up (x-devcore-delay: ms, -1 never
  // answers, 0 fails), nodes that really connect (through the upstream,
  // directly, to a closed port), and a chain of groups.
  std::string mainProfile() const {
    std::string up = std::to_string(upstream_->MixedPort());
    std::string closed = std::to_string(tev::test::FreePort());
    return "proxies:\n"
           "  - {name: fast, type: vless, server: f.example, port: 443, x-devcore-delay: 40}\n"
           "  - {name: slow, type: vmess, server: s.example, port: 443, x-devcore-delay: 900}\n"
           "  - {name: hangs, type: trojan, server: h.example, port: 443, x-devcore-delay: -1}\n"
           "  - {name: broken, type: vless, server: b.example, port: 443, x-devcore-delay: 0}\n"
           "  - {name: lag, type: vmess, server: l.example, port: 443, x-devcore-delay: 2700}\n"
           "  - {name: pause, type: vless, server: p.example, port: 443, x-devcore-delay: 3000}\n"
           "  - {name: via-http, type: http, server: 127.0.0.1, port: " +
           up +
           "}\n"
           "  - {name: via-socks, type: socks5, server: 127.0.0.1, port: " +
           up +
           "}\n"
           "  - {name: plain, type: direct}\n"
           "  - {name: refused, type: http, server: 127.0.0.1, port: " +
           closed +
           "}\n"
           "  - {name: '" +
           kOddName +
           "', type: vless, server: o.example, port: 443, "
           "x-devcore-delay: 33}\n"
           "proxy-groups:\n"
           "  - {name: Top, type: select, proxies: [Mid, DIRECT]}\n"
           "  - {name: Mid, type: select, proxies: [fast, slow]}\n"
           "  - {name: PauseGroup, type: select, proxies: [pause]}\n"
           "  - {name: '" +
           kOddGroup + "', type: select, proxies: ['" + kOddName +
           "']}\n"
           "rules:\n"
           "  - MATCH,Top\n";
  }

  // Puts `text` in as the profile's file and `url` as the test page.
  void useProfile(const std::string& text, const std::string& url) {
    replaceProfile(text);
    ASSERT_TRUE(SaveSetting(
        "network", nlohmann::json{{"mixedPort", mixedPort_},
                                  {"externalController", "127.0.0.1:" + std::to_string(apiPort_)},
                                  {"testUrl", "  " + url + " "}}));
  }

  // The user's core, started through the system-proxy switch.
  void userCoreOn(Controller& c) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
    ASSERT_TRUE(c.ToggleSystemProxy(ctx, true));
    cancel();
  }

  // The "proxy-delay-update" objects since `from`, in order.
  std::vector<nlohmann::json> updatesSince(std::size_t from) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : eventsSince(from)) {
      if (e.name == "proxy-delay-update") out.push_back(e.args[0]);
    }
    return out;
  }
  // The texts of one event (a string argument) since `from`.
  std::vector<std::string> textsSince(std::size_t from, const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : eventsSince(from)) {
      if (e.name == name) out.push_back(e.args[0].get<std::string>());
    }
    return out;
  }
  // The leaf results of `name` since `from`.
  std::vector<nlohmann::json> leafResults(std::size_t from, const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& u : updatesSince(from)) {
      if (u["source"] == "leaf" && u["name"] == name) out.push_back(u);
    }
    return out;
  }

  // The delays devcore recorded for `name` (0 for a failed test), asked
  // of the running core.
  static std::vector<int> history(const std::string& name) {
    Result<nlohmann::json> j =
        clash::doKernelGetWithContext(Context::Background(), "/proxies/" + clash::PathEscape(name));
    std::vector<int> out;
    if (!j) {
      ADD_FAILURE() << j.error().Text();
      return out;
    }
    for (const auto& h : (*j)["history"]) out.push_back(h["delay"].get<int>());
    return out;
  }

  // A batch with short probes, for the statuses of failures.
  static DelayTestOptions quickOptions(std::string source) {
    bool manual = source == "manual";
    return {std::move(source), !manual, false, 20s, 1500ms, 500ms, 10};
  }

  tev::test::OriginServer origin_;
};

}  // namespace tev::appcore::test
