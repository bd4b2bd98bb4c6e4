/*
 * Tests for starting a child program in a chosen working folder, waiting for it, and ending it,
 * using the sleep_child helper. The tests show that the helper writes "started" to a marker file
 * in its working folder. Its second argument becomes its exit code, and a first argument of 60000
 * keeps it running until it is ended. Each test gets its own TempDir, so the marker files of
 * different tests never mix.
 */
#include "core/sys/child.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/sys/process.h"
#include "support/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tev::sys {
namespace {

using test::TempDir;

// Path of the helper program, resolved by the test support library.
fs::path sleeper() { return test::HelperPath("sleep_child"); }

TEST(Child, RunsInItsWorkingFolderAndReportsItsExitCode) {
  TempDir dir;
  // With the arguments "0" and "7", the child ends on its own. Wait must return 7, and the marker
  // file proves that the child ran in dir rather than in the test's own folder.
  auto child = Child::Start(sleeper(), {"0", "7"}, dir.path());
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_GT((*child)->Pid(), 0u);
  EXPECT_EQ((*child)->Wait(), 7);
  EXPECT_EQ(test::ReadText(dir / "marker"), "started");
  // Kill must also succeed on a child that has already ended and been waited for.
  EXPECT_TRUE((*child)->Kill()) << "killing an ended child is no error";
}

TEST(Child, KillEndsARunningChild) {
  TempDir dir;
  auto child = Child::Start(sleeper(), {"60000", "0"}, dir.path());
  ASSERT_TRUE(child);
  // Waits for the marker first, so the kill hits a child that is surely running, not one still
  // being started.
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(dir / "marker"); }));
  EXPECT_TRUE(ProcessAlive((*child)->Pid()));
  ASSERT_TRUE((*child)->Kill());
  // A killed child never reports a clean exit, so any non-zero code is accepted.
  EXPECT_NE((*child)->Wait(), 0);
}

TEST(Child, ImagePathAndTerminationById) {
  TempDir dir;
  auto child = Child::Start(sleeper(), {"60000", "0"}, dir.path());
  ASSERT_TRUE(child);
  Result<fs::path> image = ProcessImagePath((*child)->Pid());
  ASSERT_TRUE(image) << image.error().Text();
  // Both sides go through weakly_canonical, so two different spellings of the same file still
  // compare equal.
  EXPECT_EQ(fs::weakly_canonical(*image), fs::weakly_canonical(sleeper()));

  // Ends the child through its process id alone, without the Child handle. Wait on the handle then
  // sees a non-zero code.
  ASSERT_TRUE(TerminateProcessByID((*child)->Pid()));
  EXPECT_NE((*child)->Wait(), 0);
}

TEST(Child, StartFailures) {
  TempDir dir;
  auto missing = Child::Start(dir / "no-such-program", {}, dir.path());
  ASSERT_FALSE(missing);
  // A program that does not exist must fail with some error other than ErrAccessDenied. Only a
  // file that exists but cannot be run counts as denied.
  EXPECT_FALSE(IsError(missing.error(), ErrAccessDenied)) << missing.error().Text();

#ifndef _WIN32
  // A file without the execute right: the system refuses access.
  test::WriteText(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  // Only read and write rights for the owner, with no execute bit, so starting the script must
  // fail as access denied.
  fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  auto denied = Child::Start(dir / "not-executable", {}, dir.path());
  ASSERT_FALSE(denied);
  EXPECT_TRUE(IsError(denied.error(), ErrAccessDenied)) << denied.error().Text();
#endif
}

}  // namespace
}  // namespace tev::sys
