/*
 * Exercises RunProcess through two helper child programs whose paths come in as TEV_ARGS_CHILD and
 * TEV_RUN_CHILD. The first prints its arguments as a JSON array, and the second prints a JSON
 * object with its working folder and the environment variables it was asked about. Each test runs
 * a child, parses the captured output and compares it with what the call or its RunOptions asked
 * for. Contexts built with WithTimeout or WithCancel check that a hanging child is killed and
 * reported as ErrDeadlineExceeded or ErrCanceled. POSIX-only tests also cover both streams landing
 * in one output, process-group kills, ProcessAlive on a reaped child, IsElevated and the modes
 * GrantUsersAccess sets.
 */
#include "core/sys/process.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/sys/permissions.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// posix_spawn in the EndedChild test takes an environment block; this declaration gives it this
// process's own.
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
  // Comparing with json(args) checks both order and count, so the empty string must still arrive
  // as one argument and nothing may be split at spaces or tabs.
  auto r = RunProcess(TEV_ARGS_CHILD, args);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(nlohmann::json::parse(r->output), nlohmann::json(args));
}

TEST(RunProcess, ExitCodeIsAResult) {
  // The test expects the echo child to print [] and exit 7 when given no arguments; a non-zero
  // exit is still a successful result, and callers must read exitCode themselves.
  auto r = RunProcess(TEV_ARGS_CHILD, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 7);
  EXPECT_EQ(r->output, "[]");
}

TEST(RunProcess, MissingProgramIsAnError) {
  // The missing program sits next to the real child so that only the file name differs, and the
  // error text must name that file.
  fs::path missing = fs::path(TEV_ARGS_CHILD).parent_path() / "no-such-tool";
  auto r = RunProcess(missing, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no-such-tool"), std::string::npos) << r.error().Text();
}

// --- options: working folder, environment, deadline ---------------------------

RunOptions inDir(const fs::path& dir, const Context& ctx = Context::Background()) {
  // The context parameter defaults to Context::Background(), so callers that only need a folder
  // can omit it.
  RunOptions opts;
  opts.workingDir = dir;
  opts.ctx = ctx;
  return opts;
}

RunOptions withContext(const Context& ctx) {
  RunOptions opts;
  opts.ctx = ctx;
  return opts;
}

nlohmann::json childReport(const Result<ProcessOutput>& r) {
  // Records a failure when the run failed or exited non-zero, then parses with exceptions turned
  // off, so bad output gives a discarded value and the later field checks fail instead of
  // throwing.
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  if (!r) return {};
  EXPECT_EQ(r->exitCode, 0) << r->output;
  return nlohmann::json::parse(r->output, nullptr, false);
}

TEST(RunProcessOptions, WorkingFolderAndEnvironment) {
  test::TempDir dir;
  // TEV_EMPTY is set but empty and must reach the child as an empty string, unlike TEV_ABSENT,
  // which is never set and comes back as null.
  Environment env{{"TEV_KEPT", "yes"}, {"TEV_EMPTY", ""}};
  RunOptions opts;
  opts.workingDir = dir.path();
  opts.environment = env;
  nlohmann::json got =
      childReport(RunProcess(TEV_RUN_CHILD, {"TEV_KEPT", "TEV_EMPTY", "TEV_ABSENT"}, opts));
  // Both sides go through canonical because the same temporary folder can be spelled differently,
  // for example through a symlink.
  EXPECT_EQ(fs::canonical(PathFromUtf8(got["cwd"].get<std::string>())), fs::canonical(dir.path()));
  EXPECT_EQ(got["env"]["TEV_KEPT"], "yes");
  EXPECT_EQ(got["env"]["TEV_EMPTY"], "");
  EXPECT_TRUE(got["env"]["TEV_ABSENT"].is_null());
}

TEST(RunProcessOptions, DefaultsAreThisProcess) {
  Environment own = Environment::Current();
  // PATH must exist in this process, or there would be nothing to compare the child's value with.
  ASSERT_TRUE(own.Get("PATH"));
  // Default RunOptions set neither folder nor environment, so the child must see this process's
  // current folder and PATH.
  nlohmann::json got = childReport(RunProcess(TEV_RUN_CHILD, {"PATH"}, RunOptions{}));
  EXPECT_EQ(fs::canonical(PathFromUtf8(got["cwd"].get<std::string>())),
            fs::canonical(fs::current_path()));
  EXPECT_EQ(got["env"]["PATH"], *own.Get("PATH"));
}

TEST(RunProcessOptions, MissingWorkingFolderIsAnError) {
  test::TempDir dir;
  // A working folder that does not exist makes the whole run fail rather than run the child
  // somewhere else.
  auto r = RunProcess(TEV_RUN_CHILD, {}, inDir(dir / "missing"));
  EXPECT_FALSE(r);
}

TEST(RunProcessOptions, DeadlineKillsAHangingChild) {
  // The 300 ms timeout ends the context while the --hang child is still in its minute of sleep.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  auto r = RunProcess(TEV_RUN_CHILD, {"--hang"}, withContext(ctx));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  // Far below the child's minute: it was killed, not waited for.
  EXPECT_LT(took, std::chrono::seconds(20));
  cancel();
}

TEST(RunProcessOptions, CancelKillsAndAnEndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  // The cancel from the other thread lands about 100 ms into the hang.
  auto r = RunProcess(TEV_RUN_CHILD, {"--hang"}, withContext(ctx));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrCanceled)) << r.error().Text();

  // Not even the missing program is looked for.
  auto again =
      RunProcess(fs::path(TEV_RUN_CHILD).parent_path() / "no-such-tool", {}, withContext(ctx));
  // The context is already cancelled, so the second call fails with ErrCanceled instead of the
  // start error a missing program would give.
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsError(again.error(), ErrCanceled)) << again.error().Text();
}

TEST(ProcessAlive, ThisProcess) {
  EXPECT_TRUE(ProcessAlive(CurrentProcessId()));
  // Zero is never a real process id here and must count as not alive.
  EXPECT_FALSE(ProcessAlive(0));
}

#ifndef _WIN32
TEST(RunProcess, BothStreamsAndNoInput) {
  // cat reads standard input. Because the run ends with code 3 instead of blocking, the child must
  // get an input that is already at its end. The expected text shows stdout and stderr arriving in
  // the same output, in the order they were written.
  auto r = RunProcess("/bin/sh", {"-c", "echo out; echo err >&2; cat; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "out\nerr\n");
}

// A grandchild that keeps the output pipe open must not hold the caller
// past the deadline: the whole process group is killed.
TEST(RunProcessOptions, DeadlineReachesGrandchildren) {
  test::TempDir dir;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  // The shell starts a 60-second sleep in the background, writes its pid to the file grandchild in
  // the working folder, then waits for it, so neither process would end before the 300 ms deadline
  // on its own.
  auto r = RunProcess("/bin/sh", {"-c", "sleep 60 & echo $! > grandchild; wait"},
                      inDir(dir.path(), ctx));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(20));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), ErrDeadlineExceeded));
  // The file name is relative, so it is found in the folder passed to inDir.
  auto pid = static_cast<std::uint32_t>(std::stoul(test::ReadText(dir / "grandchild")));
  EXPECT_TRUE(test::Eventually([&] { return !ProcessAlive(pid); }));
  cancel();
}

TEST(ProcessAlive, EndedChild) {
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(::getpid()));
  // Process 1 is the init process, which exists on any running POSIX system.
  EXPECT_TRUE(ProcessAlive(1));
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // waitpid reaps the child, so its pid no longer names a zombie and ProcessAlive must report it
  // gone.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(ProcessAlive(static_cast<std::uint32_t>(pid)));
}

// On POSIX, elevated means the effective user id is root.
TEST(IsElevated, MatchesTheEffectiveUser) { EXPECT_EQ(IsElevated(), ::geteuid() == 0); }

// The POSIX stand-in of the access grant: chmod -R for all users.
TEST(GrantUsersAccess, ModifyAndReadExecute) {
  test::TempDir dir;
  test::WriteText(dir / "t" / "sub" / "f", "x");
  test::WriteText(dir / "t" / "run", "x");
  fs::permissions(dir / "t" / "sub" / "f", static_cast<fs::perms>(0600));
  fs::permissions(dir / "t" / "run", static_cast<fs::perms>(0700));
  fs::permissions(dir / "t" / "sub", static_cast<fs::perms>(0700));
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };

  // Read-execute adds read for everyone and execute only where the owner already had it: the 0600
  // file becomes 0644, and the 0700 folder and script become 0755.
  auto rx = GrantUsersAccess(dir / "t", UsersAccess::kReadExecute);
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->exitCode, 0) << rx->output;
  EXPECT_EQ(mode(dir / "t" / "sub"), static_cast<fs::perms>(0755));
  EXPECT_EQ(mode(dir / "t" / "sub" / "f"), static_cast<fs::perms>(0644));
  EXPECT_EQ(mode(dir / "t" / "run"), static_cast<fs::perms>(0755));

  // Modify adds write for everyone on top of that: the file goes from 0644 to 0666 and the folder
  // from 0755 to 0777.
  auto m = GrantUsersAccess(dir / "t", UsersAccess::kModify);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->exitCode, 0) << m->output;
  EXPECT_EQ(mode(dir / "t" / "sub" / "f"), static_cast<fs::perms>(0666));
  EXPECT_EQ(mode(dir / "t" / "sub"), static_cast<fs::perms>(0777));
}
#endif  // _WIN32

}  // namespace
}  // namespace tev::sys
