/*
 * Turns the desired state into a runtime plan and applies it, one plan at a time. Two tasks share
 * one run token. serveQueue takes offered requests from a bounded queue and reconciles each under
 * its own deadline, and watchdog reconciles on every interval while the core is wanted. Reconcile
 * serialises these tasks and any direct caller on mu_. Each request carries a release function
 * that is called once its context is done with, whether the request ran, was dropped or was still
 * queued at destruction.
 */
#include "core/appcore/supervisor.h"

#include "core/appcore/controller.h"
#include "core/runtimeassets/repair.h"

namespace tev::appcore {

RuntimePlan BuildRuntimePlan(const DesiredState& desired, const AppBehavior& behavior,
                             const AppState& snapshot, std::string_view reason) {
  RuntimePlan plan;
  // The system proxy and TUN both need the core, so either one keeps it wanted even when
  // coreRunning is false.
  plan.CoreRunning = desired.coreRunning || desired.systemProxy || desired.tun;
  plan.Tun = desired.tun;
  plan.SystemProxy = desired.systemProxy;
  plan.ActiveConfig = desired.activeConfig.empty() ? behavior.activeConfig : desired.activeConfig;
  plan.Mode = desired.activeConfig.empty() ? behavior.activeMode : desired.mode;
  plan.NeedsRestart = snapshot.isRunning &&
                      (desired.tun != snapshot.tun || plan.ActiveConfig != snapshot.activeConfig);
  plan.Reason = std::string(reason);
  return plan;
}

CoreSupervisor::CoreSupervisor(Controller& controller, Clock& clock)
    : controller_(controller), clock_(clock) {}

CoreSupervisor::~CoreSupervisor() {
  // Stopping first means no task can still pop a request while the leftovers are released.
  Stop();
  releasePending();
}

void CoreSupervisor::Start(const Context& ctx) {
  // Stop is called before runMu_ is taken, because Stop takes runMu_ itself and std::mutex is not
  // recursive.
  Stop();
  std::lock_guard lock(runMu_);
  auto [token, cancel] = WithCancel(ctx);
  token_ = token;
  cancel_ = cancel;
  run_ = std::make_unique<TaskGroup>(token);
  run_->Go([this](const Context& c) { serveQueue(c); });
  run_->Go([this](const Context& c) { watchdog(c); });
}

void CoreSupervisor::Stop() {
  std::unique_ptr<TaskGroup> run;
  CancelFunc cancel;
  {
    std::lock_guard lock(runMu_);
    run = std::move(run_);
    cancel = std::exchange(cancel_, nullptr);
  }
  // The token is cancelled and the tasks joined only after runMu_ is let go, so ReconcileAsync is
  // never blocked behind a join.
  if (cancel) cancel();
  if (run) run->Stop();
}

void CoreSupervisor::releasePending() {
  // An ended context makes Pop take what is queued without waiting.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  while (std::optional<Request> r = queue_.Pop(ended)) r->release();
}

void CoreSupervisor::ReconcileAsync(std::string reason) {
  Context token;
  {
    std::lock_guard lock(runMu_);
    token = token_;
  }
  // The deadline counts from the offer, not from when the request is served. Before Start the
  // token is the root, so the request waits until a loop starts or the destructor releases it.
  auto [ctx, release] = WithTimeout(token, kRequestDeadline);
  Request r{std::move(reason), ctx, release};
  // A full queue drops the request, and its timeout is released at once so nothing leaks.
  if (!queue_.TryPush(std::move(r))) release();
}

void CoreSupervisor::serveQueue(const Context& ctx) {
  while (std::optional<Request> r = queue_.Pop(ctx)) {
    // The request's context still carries the deadline that started at its offer, so a request
    // that waited long may fail at once.
    if (Status st = Reconcile(r->ctx, r->reason); !st) {
      controller_.logWarn("Reconcile(%s) failed: %v", r->reason, st.error());
    }
    r->release();
  }
}

void CoreSupervisor::watchdog(const Context& ctx) {
  while (clock_.Sleep(kWatchdogInterval, ctx)) {
    // Only desired.coreRunning is checked here, not the proxy or TUN flags.
    if (!controller_.Desired.Get().coreRunning) continue;
    auto [tick, release] = WithTimeout(ctx, kRequestDeadline);
    if (Status st = Reconcile(tick, "watchdog"); !st) {
      controller_.logWarn("Reconcile(watchdog) failed: %v", st.error());
    }
    release();
  }
}

Status CoreSupervisor::Reconcile(const Context& ctx, std::string_view reason) {
  std::lock_guard lock(mu_);
  return reconcileLocked(ctx, reason);
}

// TUN first needs Wintun; if it is missing, the core is left alone and ErrWintunMissing is
// returned. With no core wanted, everything is disabled. Otherwise the core is started or
// restarted only if it does not already satisfy the target, then the system proxy is turned on or
// off.
Status CoreSupervisor::reconcileLocked(const Context& ctx, std::string_view reason) {
  Controller& c = controller_;
  DesiredState desired = c.Desired.Get();
  AppBehavior behavior = c.Behavior.Get();
  if (desired.tun) {
    runtimeassets::EnsureReadyResult ready =
        runtimeassets::EnsureReady(ctx, true, true, false, runtimeassets::kReasonInvalid);
    if (ready.error) {
      c.notifyError("Wintun недоступен: " + ready.error->Text());
      c.SyncState();
      return Fail(ErrWintunMissing);
    }
  }
  RuntimePlan plan = BuildRuntimePlan(desired, behavior, c.GetAppState(), reason);
  if (!plan.CoreRunning) {
    c.DisableAll();
    return {};
  }
  Controller::CoreTarget target{plan.ActiveConfig, plan.Mode, plan.Tun};
  Status st;
  if (!c.coreSatisfies(target)) {
    if (plan.NeedsRestart) {
      if (Status r = c.RestartCoreWithReason(ctx, plan.Reason); !r) {
        // The restart's error is wrapped so the notification says which step failed.
        st = Fail(Errorf("restart core failed: %w", r.error()));
      }
    } else {
      st = c.EnsureCoreRunning(ctx);
    }
  }
  // The proxy step runs only when the core step succeeded.
  if (st) st = plan.SystemProxy ? c.enableSystemProxy() : c.disableSystemProxy();
  if (!st) {
    // A failure may have left the proxy pointing at a core that has ended, so that is undone
    // before the error is reported.
    c.dropProxyOfDeadCore();
    c.notifyError(st.error().Text());
    c.SyncState();
    return st;
  }
  // The plan is recorded only on full success, so the flags never describe a plan that was only
  // half applied.
  c.recordPlan(plan);
  c.SyncState();
  return {};
}

}  // namespace tev::appcore
