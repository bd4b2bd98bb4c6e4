// The on-demand delay core: when a delay test finds no core running, the
// core is started for the test alone (no system proxy, no TUN), shared by
// every test that comes while it runs, and stopped 15 s after the last one
// let go of it, unless the user has started the core meanwhile. Tests that
// arrive while it starts wait for that one start.
//
// Locks: delayCoreMu_ sits between coreLifecycleMu_ and mu_. It is never
// held while waiting for a core to answer; the stop timer takes
// coreLifecycleMu_ before it, so that no start of the user's slips between
// its check and the stop.
#include "base/format.h"
#include "core/appcore/controller.h"
#include "core/clash/controller_client.h"
#include "core/clash/core_process.h"

namespace tev::appcore {

using namespace std::chrono_literals;

namespace {

constexpr auto kDelayCoreIdleStop = 15s;
constexpr auto kDelayCoreWarmup = 20s;
constexpr auto kDelayCoreReadyLimit = 10s;
constexpr auto kDelayCoreReadyPoll = 150ms;
constexpr std::string_view kDelayTestCancelled = "Тест задержки отменён";
constexpr std::string_view kDelayCoreStartFailed = "Не удалось запустить ядро для теста задержки";

}  // namespace

Controller::DelayCoreLease::DelayCoreLease(Controller* owner, bool warmup)
    : owner_(owner), warmup_(warmup) {}

Controller::DelayCoreLease::DelayCoreLease(DelayCoreLease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), warmup_(other.warmup_) {}

Controller::DelayCoreLease::~DelayCoreLease() {
  if (owner_) owner_->releaseDelayCore();
}

Result<Controller::DelayCoreLease> Controller::EnsureDelayCore(const Context& ctx) {
  std::unique_lock lock(delayCoreMu_);
  stopDelayCoreTimerLocked();
  if (core_.IsRunning()) {
    ++delayCoreRefs_;
    lock.unlock();
    return DelayCoreLease(this, NeedsDelayWarmup());
  }
  if (delayCoreStarting_) {
    std::shared_ptr<DoneSignal> ready = delayCoreReady_;
    lock.unlock();
    if (!ready->Wait(ctx)) return Fail(ctx.Err().value_or(ErrCanceled));
    lock.lock();
    if (delayCoreStartErr_) return Fail(*delayCoreStartErr_);
    if (!core_.IsRunning()) return Fail(std::string(kDelayCoreStartFailed));
    ++delayCoreRefs_;
    return DelayCoreLease(this, true);
  }
  AppBehavior b = Behavior.Get();
  if (b.activeConfig.empty()) {
    return Fail("Сначала выберите и примените конфигурацию в управлении подписками");
  }
  auto [startCtx, cancel] = WithCancel(ctx);
  auto attempt = std::make_shared<DoneSignal>();
  delayCoreStarting_ = true;
  delayCoreReady_ = attempt;
  delayCoreStartCancel_ = cancel;
  delayCoreStartErr_.reset();
  lock.unlock();
  Status started = startDelayCoreAndWaitReady(startCtx, b.activeConfig);
  cancel();
  return finishDelayCoreStart(attempt, started, b);
}

Result<Controller::DelayCoreLease> Controller::finishDelayCoreStart(
    const std::shared_ptr<DoneSignal>& attempt, const Status& started, const AppBehavior& b) {
  std::unique_lock lock(delayCoreMu_);
  if (delayCoreReady_ != attempt) {
    // DisableAll came first: whatever this attempt brought up goes again.
    lock.unlock();
    if (started) stopDelayCoreUnlessUser();
    return Fail(std::string(kDelayTestCancelled));
  }
  delayCoreStarting_ = false;
  delayCoreStartCancel_ = nullptr;
  delayCoreReady_.reset();
  if (!started) delayCoreStartErr_ = started.error();
  attempt->Close();
  if (!started) return Fail(started.error());
  delayCoreStarted_ = true;
  delayCoreRefs_ = 1;
  delayCoreProfile_ = b.activeConfig;
  delayCoreMode_ = b.activeMode;
  {
    std::unique_lock state(mu_);
    coreStartedAt_ = clock_.Now();
  }
  return DelayCoreLease(this, true);
}

Status Controller::startDelayCoreAndWaitReady(const Context& ctx, const std::string& profile) {
  Status st;
  {
    // The runtime file and the launch must not interleave with a start of
    // the user's, which writes the same file.
    std::lock_guard lifecycle(coreLifecycleMu_);
    st = StartCoreOnly(ctx, profile);
  }
  if (!st) {
    st = Fail(Errorf("%s: %w", kDelayCoreStartFailed, st.error()));
  } else {
    auto [limited, cancel] = WithTimeout(ctx, kDelayCoreReadyLimit);
    while (!clash::GetInitialDataWithContext(limited)) {
      if (!core_.IsRunning()) {
        st = Fail(std::string(kDelayCoreStartFailed));
        break;
      }
      if (limited.Wait(kDelayCoreReadyPoll)) {
        st = ctx.Err() ? Fail(*ctx.Err())
                       : Fail(std::string("Таймаут запуска ядра для теста задержки"));
        break;
      }
    }
    cancel();
  }
  if (!st) stopDelayCoreUnlessUser();
  return st;
}

void Controller::stopDelayCoreUnlessUser() {
  {
    std::lock_guard lifecycle(coreLifecycleMu_);
    if (IsUserRunning()) return;
    core_.Stop();
    std::unique_lock lock(mu_);
    coreStartedAt_ = WallTime{};
  }
  SyncState();
}

void Controller::releaseDelayCore() {
  std::lock_guard lock(delayCoreMu_);
  delayCoreRefs_ = std::max(0, delayCoreRefs_ - 1);
  if (delayCoreRefs_ != 0 || !delayCoreStarted_ || IsUserRunning()) return;
  stopDelayCoreTimerLocked();
  auto [timer, cancel] = WithCancel(delayCoreTimers_.ctx());
  delayCoreStopTimer_ = cancel;
  std::uint64_t generation = ++delayCoreTimerGen_;
  delayCoreTimers_.Go([this, timer, generation](const Context&) {
    if (clock_.Sleep(kDelayCoreIdleStop, timer)) onDelayCoreStopTimer(generation);
  });
}

void Controller::stopDelayCoreTimerLocked() {
  if (delayCoreStopTimer_) std::exchange(delayCoreStopTimer_, nullptr)();
  ++delayCoreTimerGen_;
}

void Controller::onDelayCoreStopTimer(std::uint64_t generation) {
  {
    std::lock_guard lifecycle(coreLifecycleMu_);
    std::lock_guard lock(delayCoreMu_);
    if (generation != delayCoreTimerGen_ || delayCoreRefs_ != 0 || !delayCoreStarted_ ||
        IsUserRunning()) {
      return;
    }
    delayCoreStarted_ = false;
    delayCoreStopTimer_ = nullptr;
    {
      std::unique_lock state(mu_);
      coreStartedAt_ = WallTime{};
    }
    core_.Stop();
  }
  SyncState();
}

bool Controller::NeedsDelayWarmup() const {
  std::shared_lock lock(mu_);
  return coreStartedAt_ != WallTime{} && clock_.Now() - coreStartedAt_ <= kDelayCoreWarmup;
}

void Controller::teardownDelayCoreLocked() {
  bool hadCore = false;
  CancelFunc cancel;
  std::shared_ptr<DoneSignal> ready;
  {
    std::lock_guard lock(delayCoreMu_);
    hadCore = delayCoreStarted_ || delayCoreStarting_;
    cancel = std::exchange(delayCoreStartCancel_, nullptr);
    ready = std::exchange(delayCoreReady_, nullptr);
    delayCoreRefs_ = 0;
    delayCoreStarted_ = false;
    delayCoreStarting_ = false;
    delayCoreStartErr_ = Error(std::string(kDelayTestCancelled));
    stopDelayCoreTimerLocked();
  }
  if (cancel) cancel();
  if (ready) ready->Close();
  if (hadCore) core_.Stop();
}

void Controller::yieldDelayCoreLocked(const CoreTarget& target) {
  std::lock_guard lock(delayCoreMu_);
  if (!delayCoreStarted_ || !core_.IsRunning() || IsUserRunning()) return;
  // From here on the core is the user's; it is kept only when it already
  // runs what the user asks for.
  delayCoreStarted_ = false;
  stopDelayCoreTimerLocked();
  if (target.tun || target.profile != delayCoreProfile_ || target.mode != delayCoreMode_) {
    core_.Stop();
  }
}

bool Controller::IsAppUpdateDownloading() const {
  std::shared_lock lock(mu_);
  return appUpdateDownloading_;
}

void Controller::SetAppUpdateDownloading(bool downloading) {
  std::unique_lock lock(mu_);
  appUpdateDownloading_ = downloading;
}

bool Controller::IsAutoDelayRunning() const {
  std::shared_lock lock(mu_);
  return autoDelayRunning_;
}

void Controller::SetAutoDelayRunning(bool running) {
  std::unique_lock lock(mu_);
  autoDelayRunning_ = running;
}

}  // namespace tev::appcore
