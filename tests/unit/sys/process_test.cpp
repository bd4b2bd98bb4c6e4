#include "core/sys/process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/sys/permissions.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tev::sys {
namespace {

namespace fs = std::filesystem;

TEST(RunProcess, EveryArgumentArrivesAsWritten) {
  // Spaces, quotes, backslashes before quotes and at the end, shell syntax
  // and empty arguments: each must arrive as exactly one argument.
  const std::vector<std::string> args = {"plain",          "two words",  "",
                                         "\"quoted\"",     "a\\\"b",     "trailing\\",
                                         "dir\\ with\\\\", "$(touch x)", "; rm -rf / &",
                                         "%PATH%",         "tab\there",  "*S-1-5-32-545:(OI)(CI)M"};
  auto r = RunProcess(TEV_ARGS_CHILD, args);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(nlohmann::json::parse(r->output), nlohmann::json(args));
}

TEST(RunProcess, ExitCodeIsAResult) {
  auto r = RunProcess(TEV_ARGS_CHILD, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 7);
  EXPECT_EQ(r->output, "[]");
}

TEST(RunProcess, MissingProgramIsAnError) {
  fs::path missing = fs::path(TEV_ARGS_CHILD).parent_path() / "no-such-tool";
  auto r = RunProcess(missing, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no-such-tool"), std::string::npos) << r.error().Text();
}

TEST(ProcessAlive, ThisProcess) {
  EXPECT_TRUE(ProcessAlive(CurrentProcessId()));
  EXPECT_FALSE(ProcessAlive(0));
}

#ifndef _WIN32
TEST(RunProcess, BothStreamsAndNoInput) {
  auto r = RunProcess("/bin/sh", {"-c", "echo out; echo err >&2; cat; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "out\nerr\n");
}

TEST(ProcessAlive, EndedChild) {
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(ProcessAlive(1));
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(ProcessAlive(static_cast<std::uint32_t>(pid)));
}

TEST(IsElevated, MatchesTheEffectiveUser) {
  EXPECT_EQ(IsElevated(), ::geteuid() == 0);
}

// The POSIX stand-in of the access grant: chmod -R for all users.
TEST(GrantUsersAccess, ModifyAndReadExecute) {
  test::TempDir dir;
  test::WriteText(dir / "t" / "sub" / "f", "x");
  test::WriteText(dir / "t" / "run", "x");
  fs::permissions(dir / "t" / "sub" / "f", static_cast<fs::perms>(0600));
  fs::permissions(dir / "t" / "run", static_cast<fs::perms>(0700));
  fs::permissions(dir / "t" / "sub", static_cast<fs::perms>(0700));
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };

  auto rx = GrantUsersAccess(dir / "t", UsersAccess::kReadExecute);
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->exitCode, 0) << rx->output;
  EXPECT_EQ(mode(dir / "t" / "sub"), static_cast<fs::perms>(0755));
  EXPECT_EQ(mode(dir / "t" / "sub" / "f"), static_cast<fs::perms>(0644));
  EXPECT_EQ(mode(dir / "t" / "run"), static_cast<fs::perms>(0755));

  auto m = GrantUsersAccess(dir / "t", UsersAccess::kModify);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->exitCode, 0) << m->output;
  EXPECT_EQ(mode(dir / "t" / "sub" / "f"), static_cast<fs::perms>(0666));
  EXPECT_EQ(mode(dir / "t" / "sub"), static_cast<fs::perms>(0777));
}
#endif  // _WIN32

}  // namespace
}  // namespace tev::sys
