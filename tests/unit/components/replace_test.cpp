// Swapping a staged file in, waiting for a file held open, the writable
// folder test.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/components/components.h"
#include "support/test_support.h"

namespace tev::components {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Ok;

// After the call, neither the staged file nor any .bak file remains, including a stale backup.
// When the staged file is missing, the old target keeps its content and the error starts with a
// fixed prefix.
TEST(ReplaceFileWithBackup, SwapsAndKeepsNoBackup) {
  struct Case {
    std::string name;
    bool oldExists;
    bool stagedExists;
    bool staleBackup;
  };
  const Case cases[] = {
      {"over an old file", true, true, false},
      {"no old file", false, true, false},
      {"a stale backup is replaced", true, true, true},
      {"staged file missing: the old one stays", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path target = dir / "clash.exe", staged = dir / "clash.exe.new";
    if (c.oldExists) test::WriteText(target, "old");
    if (c.stagedExists) test::WriteText(staged, "new");
    if (c.staleBackup) test::WriteText(dir / "clash.exe.bak", "stale");
    // A ticker thread advances the fake clock by 300 ms whenever one sleeper is waiting, so retry
    // sleeps end at once; cancel() ends its loop so join can return.
    FakeClock clock;
    // The missing staged file is retried ten times, 300 ms apart.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread ticker([&clock, ctx = ctx] {
      while (clock.WaitForSleepers(1, ctx)) clock.Advance(300ms);
    });
    Status st = ReplaceFileWithBackup(staged, target, clock);
    cancel();
    ticker.join();
    if (c.stagedExists) {
      ASSERT_TRUE(Ok(st));
      EXPECT_EQ(test::ReadText(target), "new");
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with("не удалось заменить файл новым: "))
          << st.error().Text();
      EXPECT_EQ(test::ReadText(target), "old");
      // Ten attempts with a sleep between each pair make nine sleep calls.
      EXPECT_EQ(clock.SleepCalls(), 9u);
    }
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(dir / "clash.exe.bak"));
  }
}

// A missing file and a file that opens freely both succeed at once, and the clock shows no sleep
// at all.
TEST(WaitFileReleased, MissingAndFreeFilesAreReleased) {
  test::TempDir dir;
  FakeClock clock;
  EXPECT_TRUE(Ok(WaitFileReleased(dir / "missing", 5s, clock)));
  test::WriteText(dir / "free", "x");
  EXPECT_TRUE(Ok(WaitFileReleased(dir / "free", 5s, clock)));
  EXPECT_EQ(clock.SleepCalls(), 0u);
}

// Something that never opens for writing (a folder here) is polled every
// 250 ms until the limit, and the open error comes back.
TEST(WaitFileReleased, GivesUpAtTheLimit) {
  test::TempDir dir;
  fs::create_directories(dir / "held");
  FakeClock clock;
  auto wait =
      std::async(std::launch::async, [&] { return WaitFileReleased(dir / "held", 1s, clock); });
  // Each round waits until the i-th sleep call has started and the waiter is parked, then moves
  // the clock on by 250 ms. Four rounds reach the 1 s limit, so no fifth sleep happens and the
  // last open error is returned.
  for (std::size_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(clock.WaitForSleepCalls(i, Context::Background()));
    ASSERT_TRUE(clock.WaitForSleepers(1, Context::Background()));
    clock.Advance(250ms);
  }
  Status st = wait.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("open ")) << st.error().Text();
  EXPECT_EQ(clock.SleepCalls(), 4u);
}

// DirWritable must remove any probe it writes, so the folder is still empty afterwards; a folder
// that does not exist is reported as not writable.
TEST(DirWritable, LeavesNothingBehind) {
  test::TempDir dir;
  EXPECT_TRUE(DirWritable(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(DirWritable(dir / "missing"));
}

}  // namespace
}  // namespace tev::components
