#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
