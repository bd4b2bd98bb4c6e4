// The user's two switches (system proxy, TUN), the system-proxy steps of a
// reconciliation, and the helper service's readiness.
#include "base/format.h"
#include "core/appcore/controller.h"
#include "core/clash/core_process.h"
#include "core/clash/runtime_config.h"
#include "core/runtimeassets/repair.h"
#include "core/sys/process.h"

namespace tev::appcore {

using namespace std::chrono_literals;

namespace {

// Another program may be fighting over the setting: ours is not written
// again sooner than this after our own last write.
constexpr auto kProxyQuietPeriod = 30s;
constexpr std::string_view kProxyHost = "127.0.0.1";
constexpr std::string_view kNoCoreForProxy = "Ядро не работает: системный прокси не включён";

}  // namespace

void Controller::notifyError(std::string_view text) { events_.Emit("notify-error", text); }

// The core can end at any moment, also between a reconciliation's core
// step and this one; the proxy is only pointed at a core that runs, and
// taken back if the core ended while it was being written (its exit report
// may have come before the write and found nothing to undo).
Status Controller::enableSystemProxy() {
  if (!core_.IsRunning()) return Fail(std::string(kNoCoreForProxy));
  int port = clash::GetProxyPort();
  std::string expected = Sprintf("%s:%d", kProxyHost, port);
  Result<sysproxy::SystemProxyState> current = systemProxy_.read();
  bool inPlace = current && current->Enabled && current->Server.find(expected) != std::string::npos;
  if (!inPlace) {
    {
      std::unique_lock lock(mu_);
      if (sysProxyActive_ && clock_.Now() - lastSysProxyApply_ < kProxyQuietPeriod) return {};
      lastSysProxyApply_ = clock_.Now();
    }
    if (Status st = systemProxy_.enable(kProxyHost, port, sysproxy::kBypassList); !st) {
      notifyError("Не удалось установить системный прокси Windows: " + st.error().Text());
      std::unique_lock lock(mu_);
      sysProxyActive_ = false;
      return st;
    }
  }
  {
    std::unique_lock lock(mu_);
    sysProxyActive_ = true;
  }
  if (!core_.IsRunning()) {
    dropProxyOfDeadCore();
    return Fail(std::string(kNoCoreForProxy));
  }
  return {};
}

void Controller::dropProxyOfDeadCore() {
  if (core_.IsRunning()) return;
  {
    std::unique_lock lock(mu_);
    if (!sysProxyActive_) return;
    sysProxyActive_ = false;
  }
  if (Status st = systemProxy_.disable(); !st) {
    logWarn("Не удалось отключить системный прокси Windows: %v", st.error());
  }
}

// Settings without a ProxyEnable value never had a proxy: nothing to undo.
Status Controller::disableSystemProxy() {
  Result<sysproxy::SystemProxyState> current = systemProxy_.read();
  if (!current && !IsError(current.error(), sysproxy::ErrProxyEnableMissing)) {
    return Fail(
        Errorf("Не удалось прочитать состояние системного прокси Windows: %w", current.error()));
  }
  if (current && current->Enabled) {
    if (Status st = systemProxy_.disable(); !st) {
      return Fail(Errorf("Не удалось отключить системный прокси Windows: %w", st.error()));
    }
  }
  std::unique_lock lock(mu_);
  sysProxyActive_ = false;
  return {};
}

void Controller::recordPlan(const RuntimePlan& plan) {
  // The core may have ended since its step; the exit report has then
  // cleared the flags, and a flag must never say it runs when nothing does.
  bool running = core_.IsRunning();
  std::unique_lock lock(mu_);
  tunActive_ = plan.Tun && running;
  userCoreRunning_ = plan.CoreRunning && running;
}

Status Controller::toggle(const Context& ctx, std::string_view reason, const DesiredState& next) {
  auto save = [this](const DesiredState& d) {
    return Desired.SetAndSave(d.coreRunning, d.systemProxy, d.tun, d.activeConfig, d.mode);
  };
  DesiredState previous = Desired.Get();
  if (Status st = save(next); !st) return st;
  Status st = Supervisor.Reconcile(ctx, reason);
  if (!st) {
    if (Status back = save(previous); !back) {
      logWarn("не удалось вернуть желаемое состояние: %v", back.error());
    }
    SyncState();
  }
  return st;
}

// The desired state with one switch turned; the core stays wanted while
// the other switch still needs it, and the profile and mode are the
// preferences' of this moment.
DesiredState Controller::switched(bool DesiredState::*which, bool enabled) const {
  DesiredState next = Desired.Get();
  const bool otherOn = which == &DesiredState::tun ? next.systemProxy : next.tun;
  next.coreRunning = enabled || (otherOn && next.coreRunning);
  next.*which = enabled;
  AppBehavior b = Behavior.Get();
  next.activeConfig = b.activeConfig;
  next.mode = b.activeMode;
  return next;
}

Status Controller::ToggleSystemProxy(const Context& ctx, bool enabled) {
  return toggle(ctx, "system-proxy-toggle", switched(&DesiredState::systemProxy, enabled));
}

Status Controller::ToggleTunMode(const Context& ctx, bool enabled) {
  AppBehavior b = Behavior.Get();
  if (enabled) {
    if (b.activeConfig.empty()) return Fail(ErrNoActiveConfig);
    if (Status st = EnsureHelperReady("tun-first-install"); !st) return st;
    runtimeassets::EnsureReadyResult ready =
        runtimeassets::EnsureReady(ctx, true, true, false, runtimeassets::kReasonInvalid);
    if (ready.error) {
      auto it = ready.status.assets.find("wintun");
      if (it == ready.status.assets.end() || it->second.ready) return Fail(*ready.error);
      return Fail(
          Errorf("Отсутствует зависимость Wintun: %s (%s)", it->second.error, it->second.path));
    }
  }
  return toggle(ctx, "tun-toggle", switched(&DesiredState::tun, enabled));
}

// The helper service answers a status request when it is there. Telling a
// missing service from a stopped or broken one, starting it and repairing
// it belong to the helper's installation client; until this build has one,
// the helper's own error reaches the caller.
Status Controller::EnsureHelperReady(std::string_view reason) {
  return helperReady_
      .Do("helper-ready",
          [&]() -> Status {
            Result<clash::HelperClient::CoreStatusData> ping =
                clash::UnreachableHelperClient()->CoreStatus();
            if (ping) return {};
            logWarn("служба helper не отвечает (reason: %s): %v", reason, ping.error());
            return Fail(ping.error());
          })
      .value;
}

}  // namespace tev::appcore
