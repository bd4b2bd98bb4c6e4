#include "core/clash/core_process.h"

#include <charconv>
#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/controller_client.h"
#include "core/clash/runtime_config.h"
#include "core/logger/logger.h"
#include "core/runtimeassets/repair.h"
#include "core/runtimeassets/runtimeassets.h"
#include "core/sys/error_text.h"
#include "core/sys/file.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev::clash {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kLaunchAttempts = 8;
constexpr auto kAccessDeniedPause = 250ms;
constexpr auto kResidualPause = 300ms;
constexpr auto kStopWait = 3s;
constexpr std::string_view kMinimalRuntimeConfig = "mode: rule\n";

class UnreachableHelper final : public HelperClient {
 public:
  Status StartCore(const fs::path&, const fs::path&, const fs::path&,
                   const std::vector<std::string>&) override {
    return Fail(unreachable("start-core"));
  }
  Status StopCore() override { return Fail(unreachable("stop-core")); }
  Result<CoreStatusData> CoreStatus() override { return Fail(unreachable("core-status")); }

 private:
  static Error unreachable(std::string_view method) {
    return Errorf("helper %s failed: connect to helper pipe failed: %s", method,
                  "the helper service is not part of this build");
  }
};

// The platform's refusal, a wrapped Windows error 5, or its words in the text.
bool isAccessDenied(const Error& err) {
  if (IsError(err, sys::ErrAccessDenied)) return true;
  return ToLowerASCII(err.Text()).find("access is denied") != std::string::npos;
}

// Ends process `pid` when it runs our core's file, and only then: a pid
// file can outlive its process, the id may belong to another program by
// now, and other programs ship a core of the same file name. True when it
// was ended.
bool terminateIfCore(std::uint32_t pid) {
  Result<bool> ended = sys::TerminateProcessIfImage(pid, runtimeassets::RuntimeCorePath());
  if (!ended) logger::Warnf("не удалось завершить прежний процесс ядра %d: %v", pid, ended.error());
  return ended.value_or(false);
}

// A core left behind by an earlier run of ours is ended, then its pid file
// removed. An unreadable pid file is left alone.
void endResidualCore(const fs::path& pidFile) {
  Result<std::string> text = ReadFile(pidFile);
  if (!text) return;
  std::string_view digits = TrimSpace(*text);
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  bool whole = ec == std::errc() && end == digits.data() + digits.size();
  if (whole && pid > 0 && terminateIfCore(pid)) std::this_thread::sleep_for(kResidualPause);
  std::error_code removeErr;
  fs::remove(pidFile, removeErr);
}

std::vector<std::string> coreArgs() {
  return {"-d", PathToUtf8(runtimeassets::CoreBinDir()), "-f", PathToUtf8(GetRuntimeConfigPath())};
}

}  // namespace

struct CoreProcess::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;

  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return closed; });
  }
};

std::shared_ptr<HelperClient> UnreachableHelperClient() {
  return std::make_shared<UnreachableHelper>();
}

CoreProcess::CoreProcess(std::shared_ptr<HelperClient> helper,
                         std::chrono::milliseconds watchInterval, Clock& clock)
    : helper_(std::move(helper)), watchInterval_(watchInterval), clock_(clock) {}

CoreProcess::~CoreProcess() {
  if (running_) Stop();
  tasks_.Stop();
}

void CoreProcess::SetOnExitCallback(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  onExit_ = std::move(fn);
}

Status CoreProcess::PrepareEnv(const Context& ctx) {
  runtimeassets::EnsureReadyResult ready =
      runtimeassets::EnsureReady(ctx, true, false, false, runtimeassets::kReasonInvalid);
  if (ready.error) {
    runtimeassets::AssetHealth core;
    if (auto it = ready.status.assets.find("core"); it != ready.status.assets.end())
      core = it->second;
    std::string why = core.error.empty() ? ready.error->Text() : core.error;
    return Fail(Errorf("ядро недоступно: %s (%s)", why, core.path));
  }
  std::error_code ec;
  fs::create_directories(DataDir() / "Subscriptions", ec);
  if (ec) return Fail(Errorf("create %s: %s", DataDir() / "Subscriptions", sys::ErrorText(ec)));
  if (!fs::exists(GetRuntimeConfigPath(), ec)) {
    return WriteFileAtomic(GetRuntimeConfigPath(), kMinimalRuntimeConfig);
  }
  return {};
}

Status CoreProcess::Start(const Context& ctx, bool viaHelper) {
  std::lock_guard lock(mu_);
  ResetAPIConnections();
  if (running_) return {};
  auto [launchCtx, cancel] = WithCancel(ctx);
  {
    std::lock_guard launchLock(launchMu_);
    cancelLaunch_ = cancel;
  }
  endResidualCore(GetPidFilePath());
  Status st = PrepareEnv(launchCtx);
  if (st) st = viaHelper ? launchViaHelper() : launchDirect(launchCtx);
  std::lock_guard launchLock(launchMu_);
  cancelLaunch_ = nullptr;
  cancel();
  return st;
}

Result<std::unique_ptr<sys::Child>> CoreProcess::startWithRetries(const Context& ctx) {
  fs::path exe = runtimeassets::RuntimeCorePath();
  Error last("");
  for (int attempt = 1; attempt <= kLaunchAttempts; ++attempt) {
    auto child = sys::Child::Start(exe, coreArgs(), runtimeassets::CoreBinDir());
    if (child) return child;
    last = child.error();
    if (!isAccessDenied(last)) return Fail(last);
    // A scanner that holds the file usually lets go within seconds; after
    // the last try there is nothing left to wait for.
    if (attempt == kLaunchAttempts) break;
    if (!clock_.Sleep(kAccessDeniedPause * attempt, ctx)) {
      return Fail(ctx.Err().value_or(ErrCanceled));
    }
  }
  return Fail(
      Errorf("система отказала в запуске ядра: возможно, файл ещё сканируется антивирусом или "
             "заблокирован политикой каталога: %w",
             last));
}

Status CoreProcess::launchDirect(const Context& ctx) {
  viaHelper_ = false;
  auto child = startWithRetries(ctx);
  if (!child) {
    if (isAccessDenied(child.error())) {
      return Fail(Errorf(
          "не удалось запустить ядро: Windows отказала в выполнении %s. Возможные причины: ядро "
          "лежит в записываемом каталоге data, файл ещё сканируется антивирусом или заблокирован "
          "политикой прав: %w",
          runtimeassets::RuntimeCorePath(), child.error()));
    }
    return Fail(Errorf("не удалось запустить ядро: %w", child.error()));
  }
  child_ = std::shared_ptr<sys::Child>(std::move(*child));
  running_ = true;
  stopping_ = false;
  done_ = std::make_shared<Done>();
  (void)WriteFileAtomic(GetPidFilePath(), std::to_string(child_->Pid()));
  tasks_.Go([this, c = child_, d = done_](const Context&) { waitFor(c, d); });
  return {};
}

void CoreProcess::waitFor(const std::shared_ptr<sys::Child>& child,
                          const std::shared_ptr<Done>& done) {
  child->Wait();
  bool crashed = false;
  {
    std::lock_guard lock(mu_);
    if (child_ == child) {
      running_ = false;
      child_.reset();
      std::error_code ec;
      fs::remove(GetPidFilePath(), ec);
      // Decided here, not after the lock: a Stop that gave up waiting may be
      // followed by a new Start, which clears stopping_ before this runs.
      crashed = !stopping_;
    }
  }
  done->Close();
  if (crashed) reportExit(kCoreCrashedMessage);
}

void CoreProcess::reportExit(std::string_view message) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onExit_;
  }
  if (fn) fn(std::string(message));
}

Status CoreProcess::launchViaHelper() {
  Status st = helper_->StartCore(runtimeassets::RuntimeCorePath(), runtimeassets::CoreBinDir(),
                                 GetRuntimeConfigPath(), coreArgs());
  if (!st) {
    return Fail(
        Errorf("не удалось запустить ядро через Helper (режим TUN требует службу Helper): %w",
               st.error()));
  }
  // A direct core that outlived its Stop is no longer ours to watch: its
  // waiter must not take this core's state for its own when it ends.
  child_.reset();
  done_.reset();
  viaHelper_ = true;
  running_ = true;
  stopping_ = false;
  logger::Infof("ядро запущено через службу Helper (TUN)");
  std::uint64_t generation = ++generation_;
  tasks_.Go([this, generation](const Context& ctx) { watchHelper(ctx, generation); });
  return {};
}

void CoreProcess::watchHelper(const Context& ctx, std::uint64_t generation) {
  int misses = 0;
  while (misses < 2) {
    if (ctx.Wait(watchInterval_)) return;
    if (generation_ != generation || !running_ || !viaHelper_ || stopping_) return;
    Result<HelperClient::CoreStatusData> status = helper_->CoreStatus();
    misses = status && status->running ? 0 : misses + 1;
  }
  if (generation_ != generation || stopping_) return;
  {
    std::lock_guard lock(mu_);
    if (generation_ != generation || !viaHelper_) return;
    running_ = false;
    viaHelper_ = false;
  }
  logger::Warnf("ядро, запущенное через службу Helper, больше не работает");
  reportExit(kHelperCoreCrashedMessage);
}

void CoreProcess::Stop() {
  {
    std::lock_guard launchLock(launchMu_);
    if (cancelLaunch_) cancelLaunch_();
  }
  std::unique_lock lock(mu_);
  stopping_ = true;
  // The helper core's watcher is done with once it is stopped: left
  // running, it would take a directly started core's helper status (none)
  // for the end of that core.
  ++generation_;
  if (viaHelper_) {
    lock.unlock();
    if (Status st = helper_->StopCore(); !st) {
      logger::Warnf("не удалось остановить ядро через Helper: %v", st.error());
    }
    viaHelper_ = false;
    running_ = false;
    return;
  }
  std::shared_ptr<sys::Child> child = child_;
  std::shared_ptr<Done> done = done_;
  lock.unlock();
  if (child) {
    if (Status st = child->Kill(); !st) {
      logger::Errorf("не удалось остановить процесс ядра: %v", st.error());
      if (child->Pid() > 0) terminateIfCore(child->Pid());
    }
    if (done && !done->WaitFor(kStopWait) && child->Pid() > 0) terminateIfCore(child->Pid());
  }
  running_ = false;
  ResetAPIConnections();
}

CoreProcess& DefaultCoreProcess() {
  static CoreProcess& core = [] -> CoreProcess& {
    static CoreProcess instance;
    // The runtime builder keeps a running core's ports as they are.
    SetCoreRunningCheck([] { return instance.IsRunning(); });
    return instance;
  }();
  return core;
}

}  // namespace tev::clash
