// Bootstrap: what turns a freshly built controller into a running one when
// the window is up, the start-up restore of the previous run's connection,
// and SaveAppBehavior, the one way the page changes the preferences.
#include <array>

#include "core/appcore/controller.h"
#include "core/appcore/legacy.h"
#include "core/clash/core_process.h"

namespace tev::appcore {

using namespace std::chrono_literals;

namespace {

// Waits before attempts 1 to 5, each counted from the end of the previous
// attempt: a start-up launch comes before the network is up.
constexpr std::array<std::chrono::seconds, 5> kRestoreWaits = {2s, 5s, 10s, 20s, 40s};

// The causes a retry cannot mend: what the user is told, and the reason in
// the log line.
struct RestoreAbort {
  const Error* cause;
  std::string_view notice;
  std::string_view reason;
};
const std::array<RestoreAbort, 4> kRestoreAborts = {{
    {&ErrNoActiveConfig, "Восстановление запуска не удалось: конфигурация ещё не добавлена",
     "нет активной конфигурации"},
    {&ErrHelperInstallRequired,
     "Для восстановления запуска TUN требуется инициализация фоновой службы",
     "служба helper не установлена"},
    {&ErrHelperRepairRequired,
     "Не удалось запустить фоновую службу для TUN — включите VPN вручную (потребуются права "
     "администратора)",
     "служба helper недоступна"},
    {&ErrWintunMissing, "Восстановление запуска TUN не удалось: отсутствует драйвер Wintun",
     "нет драйвера Wintun"},
}};

const RestoreAbort* abortFor(const Error& e) {
  for (const RestoreAbort& a : kRestoreAborts) {
    if (IsError(e, *a.cause)) return &a;
  }
  return nullptr;
}

}  // namespace

void Controller::Bootstrap(const Context& ctx, const BootstrapOptions& options) {
  CleanLegacyFiles(version_);
  // Not in this build yet: the start-up task check that aligns startupWithOS
  // with the real task (it comes with the start-up task module).
  Supervisor.Start(ctx);
  guard_.SetAppContext(ctx);
  autoDelay_.SetAppContext(ctx);
  const AutoDelayRefresh startupTest{.Immediate = true, .Reason = "startup"};
  if (options.IsStartupLaunch && Behavior.Get().restoreOnStartup) {
    startupJobs_ = std::make_unique<TaskGroup>(ctx);
    startupJobs_->Go([this, startupTest](const Context& c) {
      runStartupRestoreJob(c);
      RefreshAutoDelayTest(startupTest);
    });
  } else {
    clearDesiredSwitches();
    SyncState();
    RefreshAutoDelayTest(startupTest);
  }
  // Not in this build yet: the automatic update check (with the self-update).
}

void Controller::RefreshAutoDelayTest(const AutoDelayRefresh& refresh) {
  autoDelay_.Refresh(refresh);
}

bool Controller::IsAutoDelayScheduled() const { return autoDelay_.Running(); }

void Controller::runStartupRestoreJob(const Context& ctx) {
  for (std::size_t i = 0; i < kRestoreWaits.size(); ++i) {
    const int attempt = static_cast<int>(i) + 1;
    if (!clock_.Sleep(kRestoreWaits[i], ctx)) return;
    const DesiredState d = Desired.Get();
    if (!d.WantsAnything()) return;
    auto [attemptCtx, release] = WithTimeout(ctx, d.tun ? 15s : 8s);
    Status st = Supervisor.Reconcile(attemptCtx, "startup-restore");
    release();
    if (st) {
      logInfo("Восстановление запуска успешно (attempt %d)", attempt);
      return;
    }
    if (const RestoreAbort* a = abortFor(st.error())) {
      notifyError(a->notice);
      abortStartupRestore(a->reason);
      return;
    }
    if (ctx.Done()) return;
    logWarn("Восстановление запуска не удалось attempt=%d: %v", attempt, st.error());
  }
  notifyError("Не удалось восстановить VPN после запуска системы — включите вручную");
  abortStartupRestore("исчерпаны попытки");
}

void Controller::abortStartupRestore(std::string_view reason) {
  DisableAll();  // clears the running flags too
  clearDesiredSwitches();
  runtimeState_.Clear();
  SyncState();
  logWarn(
      "Восстановление запуска прервано (%s) — состояние сброшено, интерфейс покажет «выключено»",
      reason);
}

// The three switches off; the profile and the mode stay as they were.
void Controller::clearDesiredSwitches() {
  DesiredState d = Desired.Get();
  if (!d.WantsAnything()) return;  // nothing to write at every start
  if (Status s = Desired.SetAndSave(false, false, false, d.activeConfig, d.mode); !s) {
    logWarn("не удалось сбросить желаемое состояние: %v", s.error());
  }
}

Status Controller::SaveAppBehavior(AppBehavior next) {
  AppBehavior old = Behavior.Get();
  if (Status st = Behavior.SetAndSave(std::move(next)); !st) return st;
  AppBehavior cur = Behavior.Get();
  if (cur.autoDelayTest != old.autoDelayTest ||
      cur.autoDelayTestInterval != old.autoDelayTestInterval) {
    // Only switching the tests on asks for one soon; a new interval just
    // starts the schedule again.
    RefreshAutoDelayTest(
        {.Immediate = !old.autoDelayTest && cur.autoDelayTest, .Reason = "enabled"});
  }
  // Not in this build yet, each with the module it drives: a changed update
  // check (autoUpdate, updateMethod, updateInterval) and startupWithOS (the
  // start-up task). A changed appLogLevel needs only the snapshot below.
  if (cur.logLevel != old.logLevel && logs_.IsRunning()) StartLogStream();
  if (cur.proxyTrafficOnly != old.proxyTrafficOnly) {
    // The totals of one way of counting mean nothing in the other; the
    // snapshot below starts the stream again in the new mode.
    traffic_.Stop();
    traffic_.ResetRuntimeState();
    events_.Emit("traffic-stat-mode-changed", cur.proxyTrafficOnly);
  }
  SyncState();
  return {};
}

}  // namespace tev::appcore
