#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/sys/process.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tev::sys {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RunProcessWithDeadline, AProgramThatEndsInTimeGivesItsOutputAndCode) {
  auto r = RunProcess(TEV_ARGS_CHILD, {"a b", "c"}, 20s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(nlohmann::json::parse(r->output), nlohmann::json({"a b", "c"}));
}

TEST(RunProcessWithDeadline, AMissingProgramIsAnError) {
  test::TempDir dir;
  auto r = RunProcess(dir / "missing", {}, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("start ")) << r.error().Text();
}

// The options still apply under a time limit, and the caller's own context
// ends the run early with its own error rather than the time-limit text.
TEST(RunProcessWithDeadline, TakesOptionsAndEndsEarlyWithTheCallersContext) {
  test::TempDir dir;
  RunOptions opts;
  opts.workingDir = dir.path();
  auto r = RunProcess(TEV_RUN_CHILD, {}, 20s, opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fs::equivalent(
      PathFromUtf8(nlohmann::json::parse(r->output)["cwd"].get<std::string>()), dir.path()));

  auto [ctx, cancel] = WithCancel(Context::Background());
  opts.ctx = ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto hung = RunProcess(TEV_RUN_CHILD, {"--hang"}, 30s, opts);
  canceller.join();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(IsError(hung.error(), ErrCanceled)) << hung.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// A child whose own child hangs too: the kill must reach both (the process
// group on POSIX, the job on Windows), or the grandchild lives on.
TEST(RunProcessWithDeadline, AKillReachesTheGrandchildren) {
  test::TempDir dir;
  fs::path pidFile = dir / "grandchild.pid";
  auto r = RunProcess(TEV_RUN_CHILD, {"--grandchild", PathToUtf8(pidFile)}, 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with(": did not finish within 2s and was killed"))
      << r.error().Text();
  ASSERT_TRUE(fs::exists(pidFile)) << "the child did not get as far as starting its own";
  auto grandchild = static_cast<std::uint32_t>(std::stoul(test::ReadText(pidFile)));
  ASSERT_GT(grandchild, 0u);
  EXPECT_TRUE(test::Eventually([&] { return !ProcessAlive(grandchild); }));
}

// The output ends long before the child does: the time limit still holds.
TEST(RunProcessWithDeadline, AChildThatClosedItsOutputIsStillKilledInTime) {
  auto started = std::chrono::steady_clock::now();
  auto r = RunProcess(TEV_RUN_CHILD, {"--close-output", "--hang"}, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with(": did not finish within 1s and was killed"))
      << r.error().Text();
  // Far below the child's minute of sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

#ifndef _WIN32
// A wrapper script whose own child keeps the output open: killing only the
// script would leave the reader waiting for the grandchild.
TEST(RunProcessWithDeadline, AHangingProgramIsKilledWithEverythingItStarted) {
  test::TempDir dir;
  fs::path script = dir / "hang.sh";
  fs::path pidFile = dir / "grandchild.pid";
  test::WriteText(script, "#!/bin/sh\nsleep 30 &\necho $! > '" + pidFile.string() + ".tmp'\nmv '" +
                              pidFile.string() + ".tmp' '" + pidFile.string() + "'\nsleep 30\n");
  ::chmod(script.c_str(), 0755);
  auto r = RunProcess(script, {}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), script.string() + ": did not finish within 1s and was killed");
  ASSERT_TRUE(fs::exists(pidFile)) << "the script did not get as far as starting its child";
  auto grandchild = static_cast<std::uint32_t>(std::stoul(test::ReadText(pidFile)));
  EXPECT_TRUE(test::Eventually([&] { return !ProcessAlive(grandchild); }));
}
#endif

}  // namespace
}  // namespace tev::sys
