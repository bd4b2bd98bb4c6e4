/*
 * These tests exercise the single-instance primitives across two processes. A test starts the
 * instance_child helper with a mode word and reads its exit code. The fixture points
 * XDG_RUNTIME_DIR at a fresh temporary folder for every test, so named objects never leak between
 * tests. The tests cover the single-instance mutex, the shutdown event in both directions, the
 * owner lock of a data folder, focusing when no window exists, and the per-platform ShellOpen.
 */
#include "core/instance/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tev::instance {
namespace {

using test::ChildProcess;
using test::TempDir;

// Named objects of the Linux build live in the runtime folder; each test gets
// its own, so that runs in other work trees cannot interfere. (On Windows the
// Wine prefix of the build folder already keeps them apart.)
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { test::SetEnv("XDG_RUNTIME_DIR", runtime_.path().string()); }

  // The helper throws instead of using ASSERT, because gtest's ASSERT macros only work in
  // functions returning void.
  static std::unique_ptr<ChildProcess> startChild(const std::vector<std::string>& args) {
    std::vector<std::string> argv{test::HelperPath("instance_child").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::Start(argv);
    if (!child) throw std::runtime_error(child.error().Text());
    return std::move(*child);
  }
  // The child gets up to 60 s. If it does not end, the failure is recorded and -1 is returned,
  // which matches no exit code the tests expect.
  static int runChild(const std::vector<std::string>& args) {
    std::optional<int> code = startChild(args)->Wait(60s);
    EXPECT_TRUE(code.has_value()) << "instance_child did not end";
    return code.value_or(-1);
  }

  TempDir runtime_;
};

TEST_F(InstanceTest, SecondProcessSeesTheSingleInstanceMutexUntilItIsClosed) {
  auto first = CreateSingleInstanceMutex();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->AlreadyExisted());

  // Exit code 3 from the helper means its mutex already existed.
  EXPECT_EQ(runChild({"mutex"}), 3) << "a second process must see the mutex";
  auto again = CreateSingleInstanceMutex();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->AlreadyExisted());

  // Both handles must be closed before the mutex disappears; closing only one would still leave
  // the child's exit code at 3.
  again->Close();
  first->Close();
  EXPECT_EQ(runChild({"mutex"}), 0) << "the mutex must go away with its last handle";
}

TEST_F(InstanceTest, ShutdownEventFromAnotherProcessWakesTheListener) {
  std::atomic<int> woke{-1};
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  // woke stays -1 while the listener is waiting. It becomes 1 when the event woke it and 0 when
  // its 30 s context ended first.
  std::jthread listener([&, ctx = ctx] { woke = ListenForShutdownEvent(ctx) ? 1 : 0; });
  // The listener may not have opened the event yet, and a request made before
  // that is lost by design; ask until it answers.
  ASSERT_TRUE(test::Eventually(
      [&] {
        if (woke != -1) return true;
        // Each poll starts a fresh "quit" child, and that child must itself exit with 0.
        EXPECT_EQ(runChild({"quit"}), 0);
        return false;
      },
      20s));
  EXPECT_EQ(woke, 1);
}

TEST_F(InstanceTest, ShutdownRequestWakesAListenerInAnotherProcess) {
  auto listener = startChild({"listen"});
  std::optional<int> code;
  ASSERT_TRUE(test::Eventually(
      [&] {
        // The request is repeated on every poll because the child may not be listening yet. The 20
        // ms wait keeps each poll short, well inside the child's one-minute limit.
        RequestExistingInstanceQuit();
        code = listener->Wait(20ms);
        return code.has_value();
      },
      30s));
  EXPECT_EQ(code, 0);
}

TEST_F(InstanceTest, ShutdownRequestWithNobodyListeningIsForgotten) {
  RequestExistingInstanceQuit();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  // A request made with no listener leaves nothing behind, so the listener sees nothing and
  // returns false when its 300 ms run out.
  EXPECT_FALSE(ListenForShutdownEvent(ctx));
}

TEST_F(InstanceTest, ListenerStopsWhenItsContextIsCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> returned{false};
  // result starts as true, so reading false afterwards proves the listener returned false rather
  // than never assigning.
  bool result = true;
  std::jthread listener([&, ctx = ctx] {
    result = ListenForShutdownEvent(ctx);
    returned = true;
  });
  // The cancel may land before or after the thread starts waiting, and the listener must return in
  // both cases.
  cancel();
  listener.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(result);
}

TEST_F(InstanceTest, ListenersInOneProcessAllWake) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  std::atomic<int> woke{0};
  auto a = sys::NamedEvent::CreateOrOpen(kShutdownEventName);
  auto b = sys::NamedEvent::CreateOrOpen(kShutdownEventName);
  ASSERT_TRUE(a && b);
  {
    std::vector<std::jthread> waiters;
    // Handle a appears twice, so two threads wait on the same handle and one waits on the second
    // handle of the same name.
    for (auto* ev : {&*a, &*b, &*a}) {
      waiters.emplace_back([&, ev, ctx = ctx] { woke += ev->Wait(ctx) ? 1 : 0; });
    }
    // Set may run before some threads start waiting. Leaving the block joins every jthread, so
    // woke is final when it is checked.
    ASSERT_TRUE(a->Set());
  }
  EXPECT_EQ(woke, 3);
  // Manual reset: it stays set for the handles that saw it.
  EXPECT_TRUE(b->Wait(ctx));
}

TEST_F(InstanceTest, OwnerLockKeepsOutOtherProcessesUntilReleased) {
  TempDir base;
  fs::path dataDir = base / "data" / "nested";
  // Acquire creates the missing nested folders and puts its lock file inside.
  auto lock = Acquire(dataDir);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_TRUE(fs::exists(dataDir / ".owner.lock"));

  auto second = Acquire(dataDir);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsError(second.error(), sys::ErrFileLocked)) << second.error().Text();
  // Exit code 1 from the helper means it could not take the lock.
  EXPECT_EQ(runChild({"acquire", dataDir.string()}), 1);

  lock->Release();
  // The child's lock ends with the child, so this process can take the lock again.
  EXPECT_EQ(runChild({"acquire", dataDir.string()}), 0);
  EXPECT_TRUE(Acquire(dataDir));
}

TEST_F(InstanceTest, OwnerLockOnAnUnusableFolderFails) {
  TempDir base;
  test::WriteText(base / "file", "not a folder");
  // A regular file cannot serve as the folder, and neither can a path beneath it.
  EXPECT_FALSE(Acquire(base / "file"));
  EXPECT_FALSE(Acquire(base / "file" / "below"));
}

TEST_F(InstanceTest, WithoutAMainWindowFocusingDoesNothing) {
  EXPECT_EQ(FindMainWindow(), 0u);
  EXPECT_EQ(WaitMainWindowHandle(), 0u);
  // With no window found, these calls, including those given handle 0, must return without effect.
  FocusMainWindowAndFlashTwiceWin32Only();
  FocusWindow(0);
  FlashWindowTwice(0);
  StopTaskbarFlash(0);
}

#ifdef _WIN32
TEST_F(InstanceTest, ShellOpenStartsAProgram) {
  TempDir dir;
  fs::path setup = dir / "setup copy.exe";
  // The helper, started with no arguments, writes opened.txt beside itself, so that file's
  // appearance proves the copy ran. The space in the name checks that the path survives quoting.
  fs::copy_file(test::HelperPath("instance_child"), setup);
  auto s = sys::ShellOpen(setup);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(test::Eventually([&] { return fs::exists(dir / "opened.txt"); }, 30s));
}

TEST_F(InstanceTest, ShellOpenOfAMissingFileFails) {
  TempDir dir;
  auto s = sys::ShellOpen(dir / "absent.exe");
  ASSERT_FALSE(s);
  // rfind at position 0 is a prefix test.
  EXPECT_EQ(s.error().Text().rfind("ShellExecuteW failed: ", 0), 0u) << s.error().Text();
}
#else
// Replaces PATH for one test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    test::SetEnv("PATH", path);
  }
  ~ScopedPath() { test::SetEnv("PATH", old_); }

 private:
  std::string old_;
};

TEST_F(InstanceTest, ShellOpenHandsThePathOverAsOneArgument) {
  TempDir bin;
  fs::path out = bin / "args.txt";
  // The fake opener writes the argument count and the first argument to a temporary file, then
  // moves it into place. The poll therefore never reads a half-written file.
  test::WriteText(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + out.string() +
                                        ".tmp'\n"
                                        "/bin/mv '" +
                                        out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedPath path(bin.path().string() + ":/usr/bin:/bin");

  // The name holds shell metacharacters. The path must arrive as exactly one unaltered argument,
  // and the touch must never run.
  fs::path target = bin / "my setup; $(touch pwned) 'x'.exe";
  auto s = sys::ShellOpen(target);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(out); }));
  EXPECT_EQ(test::ReadText(out), "1\n" + target.string() + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(InstanceTest, ShellOpenWithoutAnOpenerFails) {
  TempDir empty;
  // With PATH holding only an empty folder, no xdg-open can be found.
  ScopedPath path(empty.path().string());
  auto s = sys::ShellOpen(empty / "setup.exe");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "xdg-open failed: xdg-open is not installed");
}
#endif

}  // namespace
}  // namespace tev::instance
