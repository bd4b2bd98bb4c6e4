// The core process against a real devcore installed as the core: start and
// stop, the pid file of an earlier run, an exit nobody asked for, the
// failure texts, and the launch through the helper service. Every test
// checks that the processes it started are gone (reaped, not zombies).
#include "core/clash/core_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "core/clash/controller_access.h"
#include "core/clash/controller_client.h"
#include "core/runtimeassets/runtimeassets.h"
#include "core/sys/process.h"
#include "core/utils/paths.h"
#include "harness.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tev::clash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::Eventually;
using test::FreePort;
using test::ReadText;
using test::TempDir;
using test::WriteText;

// Exit-callback calls, safe to read from the test thread.
class ExitLog {
 public:
  std::function<void(const std::string&)> Callback() {
    return [this](const std::string& message) {
      std::lock_guard lock(mu_);
      messages_.push_back(message);
    };
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

std::uint32_t pidIn(const fs::path& file) {
  std::string text = fs::exists(file) ? ReadText(file) : "";
  std::uint32_t pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

// A data folder with devcore installed as the core and a runtime
// configuration that puts its controller on a free port with our secret.
class CoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDirs(Dirs{root_ / "app", root_ / "data", root_ / "legacy", false});
    CreateDataSkeleton(DataDir());
    apiPort_ = FreePort();
    WriteText(GetRuntimeConfigPath(), "external-controller: 127.0.0.1:" + std::to_string(apiPort_) +
                                          "\nsecret: \"" + APISecret() + "\"\nlog-level: debug\n");
    UpdateAPIBaseURL("127.0.0.1:" + std::to_string(apiPort_));
  }

  void TearDown() override {
    // Whatever a test started is gone, and reaped: a zombie still counts as
    // alive here.
    for (std::uint32_t pid : started_) {
      EXPECT_TRUE(Eventually([&] { return !sys::ProcessAlive(pid); }, 10s))
          << "process " << pid << " outlived the test";
    }
  }

  static void installCore() {
    fs::create_directories(runtimeassets::CoreBinDir());
    fs::copy_file(TEV_DEVCORE_BIN, runtimeassets::RuntimeCorePath(),
                  fs::copy_options::overwrite_existing);
  }

  // Starts and remembers the pid for the clean-up check.
  Status start(CoreProcess& core, bool viaHelper = false) {
    Status st = core.Start(Context::Background(), viaHelper);
    if (std::uint32_t pid = pidIn(GetPidFilePath()); st && pid > 0) started_.push_back(pid);
    return st;
  }

  static bool configsAnswer() {
    return Eventually(
        [] { return doKernelGetWithContext(Context::Background(), "/configs").has_value(); }, 15s);
  }

  TempDir root_;
  std::uint16_t apiPort_ = 0;
  std::vector<std::uint32_t> started_;
};

TEST_F(CoreProcessTest, StartsServesAndStopsWithoutACallback) {
  installCore();
  CoreProcess core;
  ExitLog exits;
  core.SetOnExitCallback(exits.Callback());

  ASSERT_TRUE(start(core)) << "start failed";
  EXPECT_TRUE(core.IsRunning());
  EXPECT_FALSE(core.ViaHelper());
  std::uint32_t pid = pidIn(GetPidFilePath());
  ASSERT_GT(pid, 0u);
  ASSERT_TRUE(configsAnswer());

  // A second start while running launches nothing.
  ASSERT_TRUE(start(core));
  EXPECT_EQ(pidIn(GetPidFilePath()), pid);
  EXPECT_TRUE(sys::ProcessAlive(pid));

  auto began = std::chrono::steady_clock::now();
  core.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_FALSE(core.IsRunning());
  EXPECT_TRUE(Eventually([&] { return !sys::ProcessAlive(pid); }));
  EXPECT_FALSE(fs::exists(GetPidFilePath()));
  // The waiter has run by now (the pid file went with it); a requested stop
  // is no crash.
  EXPECT_TRUE(exits.Messages().empty());

  // It starts again after a stop.
  ASSERT_TRUE(start(core));
  EXPECT_TRUE(configsAnswer());
  core.Stop();
  EXPECT_TRUE(exits.Messages().empty());
}

TEST_F(CoreProcessTest, PrepareEnvWritesAMinimalConfigurationOnlyWhenThereIsNone) {
  installCore();
  CoreProcess core;
  ASSERT_TRUE(core.PrepareEnv(Context::Background()));
  EXPECT_TRUE(fs::is_directory(DataDir() / "Subscriptions"));
  EXPECT_NE(ReadText(GetRuntimeConfigPath()), "mode: rule\n");  // ours stays

  fs::remove(GetRuntimeConfigPath());
  fs::remove_all(DataDir() / "Subscriptions");
  ASSERT_TRUE(core.PrepareEnv(Context::Background()));
  EXPECT_EQ(ReadText(GetRuntimeConfigPath()), "mode: rule\n");
  EXPECT_TRUE(fs::is_directory(DataDir() / "Subscriptions"));
}

TEST_F(CoreProcessTest, AnExitNobodyAskedForIsReportedExactlyOnce) {
  installCore();
  CoreProcess core;
  ExitLog exits;
  core.SetOnExitCallback(exits.Callback());
  ASSERT_TRUE(start(core));
  std::uint32_t pid = pidIn(GetPidFilePath());
  ASSERT_TRUE(configsAnswer());

  ASSERT_TRUE(sys::TerminateProcessByID(pid));
  ASSERT_TRUE(Eventually([&] { return !exits.Messages().empty(); }));
  EXPECT_FALSE(core.IsRunning());
  EXPECT_FALSE(fs::exists(GetPidFilePath()));
  // A later stop (the supervisor's usual reaction) adds nothing.
  core.Stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(exits.Messages(), std::vector<std::string>{std::string(kCoreCrashedMessage)});
  EXPECT_EQ(kCoreCrashedMessage, "ядро аварийно завершилось");
}

// A core left running by an earlier run of ours holds the ports; the next
// start ends it first.
TEST_F(CoreProcessTest, ACoreLeftByAnEarlierRunIsEnded) {
  installCore();
  auto leftover = ChildProcess::Start(
      {.argv = {runtimeassets::RuntimeCorePath().string(), "-d",
                runtimeassets::CoreBinDir().string(), "-f", GetRuntimeConfigPath().string()},
       .env = {},
       .cwd = runtimeassets::CoreBinDir()});
  ASSERT_TRUE(leftover) << leftover.error().Text();
  ASSERT_TRUE((*leftover)->WaitForOutput("RESTful API listening", 20s)) << (*leftover)->Stdout();
  WriteText(GetPidFilePath(), " " + std::to_string((*leftover)->Pid()) + "\n");

  CoreProcess core;
  ASSERT_TRUE(start(core));
  EXPECT_TRUE((*leftover)->Wait(10s).has_value()) << "the leftover core still runs";
  EXPECT_NE(pidIn(GetPidFilePath()), static_cast<std::uint32_t>((*leftover)->Pid()));
  // Our own core got the ports.
  EXPECT_TRUE(configsAnswer());
  core.Stop();
}

// The pid file's id may name another program by now: it is left alone, and
// the file is replaced all the same. Garbage in the file is just removed.
TEST_F(CoreProcessTest, APidFileNamingAnotherProgramLeavesItAlone) {
  installCore();
  TempDir elsewhere;
  auto other = ChildProcess::Start(
      {.argv = {TEV_SLEEP_CHILD, "60000", "0"}, .env = {}, .cwd = elsewhere.path()});
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE(Eventually([&] { return fs::exists(elsewhere / "marker"); }));

  const std::string otherPid = std::to_string((*other)->Pid());
  for (const std::string& content : {otherPid, std::string("not a number"), otherPid + "x",
                                     std::string("-1"), std::string("99999999999")}) {
    SCOPED_TRACE(content);
    WriteText(GetPidFilePath(), content);
    CoreProcess core;
    ASSERT_TRUE(start(core));
    EXPECT_NE(pidIn(GetPidFilePath()), static_cast<std::uint32_t>((*other)->Pid()));
    core.Stop();
    EXPECT_FALSE((*other)->Wait(0ms).has_value()) << "the unrelated program was ended";
  }
  (*other)->Kill();
}

// Other programs ship a core of the same file name: a pid file naming one
// of them (our id reused by it) leaves it running. Only our core's own file
// counts, whatever the case of its name.
TEST_F(CoreProcessTest, AProgramOfTheSameFileNameElsewhereIsLeftAlone) {
  installCore();
  TempDir elsewhere;
  fs::path twin = elsewhere / PathFromUtf8(runtimeassets::CoreFileName());
  fs::copy_file(TEV_SLEEP_CHILD, twin);
  auto other = ChildProcess::Start(
      {.argv = {twin.string(), "60000", "0"}, .env = {}, .cwd = elsewhere.path()});
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE(Eventually([&] { return fs::exists(elsewhere / "marker"); }));
  WriteText(GetPidFilePath(), std::to_string((*other)->Pid()));

  CoreProcess core;
  ASSERT_TRUE(start(core));
  EXPECT_FALSE((*other)->Wait(0ms).has_value()) << "a program that is not our core was ended";
  EXPECT_NE(pidIn(GetPidFilePath()), static_cast<std::uint32_t>((*other)->Pid()));
  core.Stop();
  (*other)->Kill();
  (*other)->Wait(10s);
}

TEST_F(CoreProcessTest, LaunchFailuresLeaveItStoppedWithTheirTexts) {
  CoreProcess core;
  // No core and no seed to repair it from.
  Status missing = start(core);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "ядро недоступно: файл ядра не найден (" +
                                        PathToUtf8(runtimeassets::RuntimeCorePath()) + ")");
  EXPECT_FALSE(core.IsRunning());

  // A folder where the core belongs.
  fs::create_directories(runtimeassets::RuntimeCorePath());
  Status folder = start(core);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Text().starts_with("ядро недоступно: ")) << folder.error().Text();
  EXPECT_TRUE(
      folder.error().Text().ends_with(" (" + PathToUtf8(runtimeassets::RuntimeCorePath()) + ")"))
      << folder.error().Text();
  EXPECT_FALSE(core.IsRunning());
  EXPECT_FALSE(fs::exists(GetPidFilePath()));
}

#ifndef _WIN32
// Takes no real time unless asked to: notes every pause a launch takes, and
// can end the launch's context at a given pause.
class PauseLog final : public Clock {
 public:
  explicit PauseLog(bool real = false, std::size_t cancelAt = 0)
      : real_(real), cancelAt_(cancelAt) {}
  WallTime Now() const override { return SystemClock().Now(); }
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx) override {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      n = pauses_.size();
    }
    if (n == cancelAt_ && cancel_) cancel_();
    if (real_) return SystemClock().Sleep(d, ctx);
    return !ctx.Done();
  }
  std::vector<std::chrono::milliseconds> Pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  CancelFunc cancel_;

 private:
  const bool real_;
  const std::size_t cancelAt_;
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// A core without any execute bit is refused by the system, even to root:
// an access-denied failure, tried eight times with pauses of 250 ms times
// the attempt number between them (none after the last), then reported.
TEST_F(CoreProcessTest, ACoreThatMayNotBeExecutedIsRetriedThenReported) {
  installCore();
  fs::permissions(runtimeassets::RuntimeCorePath(), fs::perms::owner_read | fs::perms::owner_write);
  PauseLog clock;
  CoreProcess core(UnreachableHelperClient(), 3s, clock);
  Status st = start(core);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(
      "не удалось запустить ядро: Windows отказала в выполнении " +
      PathToUtf8(runtimeassets::RuntimeCorePath()) +
      ". Возможные причины: ядро лежит в записываемом каталоге data, файл ещё сканируется "
      "антивирусом или заблокирован политикой прав: система отказала в запуске ядра: "))
      << st.error().Text();
  EXPECT_EQ(clock.Pauses(), (std::vector<std::chrono::milliseconds>{250ms, 500ms, 750ms, 1000ms,
                                                                    1250ms, 1500ms, 1750ms}));
  EXPECT_FALSE(core.IsRunning());
}

// The pauses end with the caller's context, and with a Stop: neither has
// to sit out the remaining seconds of tries.
TEST_F(CoreProcessTest, RefusedLaunchesStopWaitingWhenTheContextEndsOrStopIsCalled) {
  installCore();
  fs::permissions(runtimeassets::RuntimeCorePath(), fs::perms::owner_read | fs::perms::owner_write);
  {
    PauseLog clock(false, 3);
    auto [ctx, cancel] = WithCancel(Context::Background());
    clock.cancel_ = cancel;
    CoreProcess core(UnreachableHelperClient(), 3s, clock);
    Status st = core.Start(ctx, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "не удалось запустить ядро: context canceled");
    EXPECT_EQ(clock.Pauses().size(), 3u);
    EXPECT_FALSE(core.IsRunning());
  }
  {
    PauseLog clock(true);  // real pauses, which only Stop can cut short
    CoreProcess core(UnreachableHelperClient(), 3s, clock);
    Status st;
    std::thread starter([&] { st = core.Start(Context::Background(), false); });
    ASSERT_TRUE(Eventually([&] { return !clock.Pauses().empty(); }));
    core.Stop();
    starter.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "не удалось запустить ядро: context canceled");
    EXPECT_LT(clock.Pauses().size(), 7u);
    EXPECT_FALSE(core.IsRunning());
  }
}
#endif

TEST_F(CoreProcessTest, WithoutTheHelperServiceTheTunLaunchFailsWithItsText) {
  installCore();
  CoreProcess core;
  Status st = start(core, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(
      "не удалось запустить ядро через Helper (режим TUN требует службу Helper): helper "
      "start-core failed: connect to helper pipe failed: "))
      << st.error().Text();
  EXPECT_FALSE(core.IsRunning());
  EXPECT_FALSE(core.ViaHelper());
}

// A helper that answers from a script: the helper service itself is a later
// piece of work, and the core process only sees this interface of it.
class ScriptedHelper final : public HelperClient {
 public:
  Status StartCore(const fs::path& corePath, const fs::path& binDir, const fs::path& config,
                   const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    startArgs = args;
    startedCore = corePath;
    startedBin = binDir;
    startedConfig = config;
    return {};
  }
  Status StopCore() override {
    stops++;
    return {};
  }
  Result<CoreStatusData> CoreStatus() override {
    polls++;
    std::lock_guard lock(mu_);
    if (answers.empty()) return CoreStatusData{true, 42, ""};
    std::optional<bool> next = answers.front();
    answers.pop_front();
    if (!next) return Fail("helper core-status failed: connect to helper pipe failed: gone");
    return CoreStatusData{*next, 42, ""};
  }

  std::mutex mu_;
  std::deque<std::optional<bool>> answers;  // running or not; nothing: a failed call
  std::vector<std::string> startArgs;
  fs::path startedCore, startedBin, startedConfig;
  std::atomic<int> stops{0}, polls{0};
};

TEST_F(CoreProcessTest, AHelperCoreIsWatchedUntilTwoAnswersInARowAreMissing) {
  installCore();
  auto helper = std::make_shared<ScriptedHelper>();
  // Not running once, then running: the watch goes on. Then a failed call
  // and a "not running": the core is gone.
  helper->answers = {false, true, std::nullopt, false};
  CoreProcess core(helper, 50ms);
  ExitLog exits;
  core.SetOnExitCallback(exits.Callback());
  ASSERT_TRUE(start(core, true));
  EXPECT_TRUE(core.IsRunning());
  EXPECT_TRUE(core.ViaHelper());
  {
    std::lock_guard lock(helper->mu_);
    EXPECT_EQ(helper->startedCore, runtimeassets::RuntimeCorePath());
    EXPECT_EQ(helper->startedBin, runtimeassets::CoreBinDir());
    EXPECT_EQ(helper->startedConfig, GetRuntimeConfigPath());
    EXPECT_EQ(helper->startArgs,
              (std::vector<std::string>{"-d", PathToUtf8(runtimeassets::CoreBinDir()), "-f",
                                        PathToUtf8(GetRuntimeConfigPath())}));
  }
  ASSERT_TRUE(Eventually([&] { return !exits.Messages().empty(); }));
  EXPECT_EQ(helper->polls.load(), 4);
  EXPECT_FALSE(core.IsRunning());
  EXPECT_FALSE(core.ViaHelper());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(exits.Messages(), std::vector<std::string>{"ядро аварийно завершилось (режим TUN)"});
}

TEST_F(CoreProcessTest, AStoppedHelperCoreIsNotReportedAsCrashed) {
  installCore();
  auto helper = std::make_shared<ScriptedHelper>();
  helper->answers = {false, false, false};
  CoreProcess core(helper, 200ms);
  ExitLog exits;
  core.SetOnExitCallback(exits.Callback());
  ASSERT_TRUE(start(core, true));
  core.Stop();
  EXPECT_EQ(helper->stops.load(), 1);
  EXPECT_FALSE(core.IsRunning());
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(exits.Messages().empty());
}

// Turning TUN off: the helper core is stopped and the core started directly
// at once. The helper's watcher must not take the helper's "not running"
// for the end of the direct core.
TEST_F(CoreProcessTest, AfterSwitchingFromTheHelperToADirectCoreNoCrashIsReported) {
  installCore();
  auto helper = std::make_shared<ScriptedHelper>();
  helper->answers = {false, false, false, false, false, false, false, false};
  // The switch happens within the watcher's first interval, so the watcher
  // never sees the stop itself.
  CoreProcess core(helper, 1s);
  ExitLog exits;
  core.SetOnExitCallback(exits.Callback());
  ASSERT_TRUE(start(core, true));
  core.Stop();
  ASSERT_TRUE(start(core, false));
  ASSERT_TRUE(configsAnswer());
  std::this_thread::sleep_for(2500ms);  // two more intervals: two "not running" answers
  EXPECT_TRUE(core.IsRunning());
  EXPECT_TRUE(exits.Messages().empty()) << exits.Messages().front();
  core.Stop();
}

}  // namespace
}  // namespace tev::clash
