// The process entry through the real executable: a second copy hands over,
// --shutdown-existing, and the emergency paths (termination signal, crash)
// that must leave the system proxy as it was before this program set it.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app_launch.h"
#include "core/sys/internet_settings.h"
#include "core/sysproxy/sysproxy.h"
#include "core/utils/paths.h"
#include "support/process.h"
#include "support/test_support.h"

namespace tev::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test process shares the proxy store and the data folder with the
    // copies it starts, so it can set the proxy as the program would have.
    test::SetEnv("TEV_PROXY_STORE", launch_.ProxyStore().string());
    SetDataDir(data_.path());
  }

  ChildProcess::Options options(std::vector<std::string> extra,
                                test::AppLaunch::EnvList env = {}) const {
    return launch_.Options(std::move(extra), std::move(env));
  }

  // A copy running headless, its bridge listening.
  std::unique_ptr<ChildProcess> startRunning(test::AppLaunch::EnvList env = {}) {
    auto child = launch_.StartHeadless(std::move(env));
    EXPECT_TRUE(child) << child.error().Text();
    return child ? std::move(*child) : nullptr;
  }

  // The user had no proxy; then this program pointed it at its core.
  static void programSetsProxy() {
    ASSERT_TRUE(sys::ApplyProxyOptions({sys::kProxyTypeDirect, "10.0.0.1:3128", "<local>"}));
    ASSERT_TRUE(sysproxy::EnableSystemProxy("127.0.0.1", 7890, sysproxy::kBypassList));
    ASSERT_TRUE(sysproxy::GetSystemProxyState()->Enabled);
  }

  static bool proxyEnabled() {
    auto state = sysproxy::GetSystemProxyState();
    return state && state->Enabled;
  }

  test::TempDir data_;
  test::TempDir runtime_;
  test::AppLaunch launch_{TEV_APP_EXE, data_.path(), runtime_.path()};
};

TEST_F(EntryTest, SecondCopyHandsOverAndExitsZero) {
  auto first = startRunning();
  ASSERT_TRUE(first);
  test::ChildRun second = test::RunToEnd(options({"--headless"}));
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_NE(second.err.find("Tevrolan уже запущен в фоне"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("/auth?token="), std::string::npos) << "the second copy served a page";
  EXPECT_TRUE(first->Running());
}

TEST_F(EntryTest, ShutdownExistingClearsTheOwnedProxyAndEndsTheRunningCopy) {
  auto running = startRunning();
  ASSERT_TRUE(running);
  programSetsProxy();
  test::ChildRun ask = test::RunToEnd(options({"--shutdown-existing"}));
  EXPECT_EQ(ask.exitCode, 0);
  EXPECT_EQ(running->Wait(20s), 0) << running->Stderr();
  EXPECT_FALSE(proxyEnabled());
  EXPECT_NE(running->Stderr().find("получен сигнал завершения от установщика"), std::string::npos);
}

#ifndef _WIN32
TEST_F(EntryTest, TerminationSignalClearsOnlyTheProxyThisProgramSet) {
  struct Case {
    std::string name;
    bool ours;
  };
  for (const Case& c : {Case{"ours", true}, Case{"the user's", false}}) {
    SCOPED_TRACE(c.name);
    if (c.ours) {
      programSetsProxy();
    } else {
      ASSERT_TRUE(sys::ApplyProxyOptions({sys::kProxyTypeProxy, "10.0.0.1:3128", "<local>"}));
    }
    auto running = startRunning();
    ASSERT_TRUE(running);
    running->Terminate();
    EXPECT_EQ(running->Wait(20s), 0);
    EXPECT_EQ(proxyEnabled(), !c.ours);
    EXPECT_NE(running->Stderr().find("получен сигнал завершения, очищаем системный прокси"),
              std::string::npos);
  }
}
#endif

TEST_F(EntryTest, CrashClearsTheOwnedProxyAndStillCrashes) {
  programSetsProxy();
  test::ChildRun run =
      test::RunToEnd(options({"--headless", "--test-abort"}, {{"TEV_TEST_SWITCHES", "1"}}),
                     ChildProcess::Env::Inherit, 60s);
  ASSERT_TRUE(run.exitCode);
  EXPECT_NE(*run.exitCode, 0) << "the crash must not turn into a normal exit";
  EXPECT_NE(run.err.find("обнаружен Panic программы"), std::string::npos) << run.err;
  EXPECT_FALSE(proxyEnabled());
}

TEST_F(EntryTest, TheTestAbortSwitchNeedsItsEnvironmentVariable) {
  auto running = ChildProcess::Start(options({"--headless", "--test-abort"}));
  ASSERT_TRUE(running);
  ASSERT_TRUE((*running)->WaitForOutput("/auth?token=", test::AppLaunch::kStartLimit));
  // Without TEV_TEST_SWITCHES it runs on until asked to quit, then ends cleanly.
  test::RunToEnd(options({"--shutdown-existing"}));
  EXPECT_EQ((*running)->Wait(20s), 0) << (*running)->Stderr();
}

}  // namespace
}  // namespace tev::app
