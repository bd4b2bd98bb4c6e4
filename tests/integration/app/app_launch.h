// The real executable as a child process, for the app suites and the
// start-up benchmarks: a data folder, a runtime folder of its own (where the
// single-instance lock lives on Linux) and a system proxy store beside it,
// started --headless and waited for until it prints its start URL.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "support/process.h"

namespace tev::test {

class AppLaunch {
 public:
  using EnvList = std::vector<std::pair<std::string, std::string>>;
  static constexpr std::chrono::seconds kStartLimit{60};

  // `runtimeRoot` gets the runtime folder, and the proxy store unless
  // `proxyStore` names one.
  AppLaunch(std::filesystem::path exe, std::filesystem::path dataDir,
            const std::filesystem::path& runtimeRoot, std::filesystem::path proxyStore = {})
      : exe_(std::move(exe)),
        dataDir_(std::move(dataDir)),
        runtimeDir_(runtimeRoot / "rt"),
        proxyStore_(proxyStore.empty() ? runtimeRoot / "proxy.json" : std::move(proxyStore)) {
    std::filesystem::create_directories(runtimeDir_);
    std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }

  const std::filesystem::path& ProxyStore() const { return proxyStore_; }

  ChildProcess::Options Options(std::vector<std::string> extra, EnvList env = {}) const {
    std::vector<std::string> argv = {exe_.string(), "--data-dir", dataDir_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    env.emplace_back("XDG_RUNTIME_DIR", runtimeDir_.string());
    env.emplace_back("TEV_PROXY_STORE", proxyStore_.string());
    return {.argv = argv, .env = env, .cwd = {}};
  }

  // A copy running headless, its bridge listening (its start URL printed).
  Result<std::unique_ptr<ChildProcess>> StartHeadless(EnvList env = {}) const {
    auto child = ChildProcess::Start(Options({"--headless"}, std::move(env)));
    if (!child) return child;
    if (!(*child)->WaitForOutput("/auth?token=", kStartLimit)) {
      return Fail(Errorf("no start URL; stderr:\n%s", (*child)->Stderr()));
    }
    // The line may arrive in pieces: wait for the whole token.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (StartUrlOf(**child).empty()) {
      if (std::chrono::steady_clock::now() > until) return Fail("the start URL stayed incomplete");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return child;
  }

  // The start URL a headless copy printed, or empty.
  static std::string StartUrlOf(const ChildProcess& child) {
    static const std::regex kUrl(R"(http://127\.0\.0\.1:\d+/auth\?token=[0-9a-f]{64})");
    std::string out = child.Stdout();
    std::smatch m;
    return std::regex_search(out, m, kUrl) ? m.str() : std::string();
  }

 private:
  std::filesystem::path exe_;
  std::filesystem::path dataDir_;
  std::filesystem::path runtimeDir_;
  std::filesystem::path proxyStore_;
};

}  // namespace tev::test
