// The user's core: its start for the desired state with the readiness
// probe, its stop, the restart with its reasons, the full stop, and what
// happens when it ends on its own.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "core/appcore/controller.h"
#include "core/appcore/probe.h"
#include "core/clash/controller_client.h"
#include "core/clash/core_process.h"
#include "core/clash/runtime_config.h"
#include "core/runtimeassets/repair.h"

namespace tev::appcore {

using namespace std::chrono_literals;

namespace {

constexpr int kProbeAttempts = 100;
constexpr auto kProbePause = 100ms;

// Restarts after which the page's delay results no longer describe the
// nodes that run.
constexpr std::array<std::string_view, 5> kDelayCacheReasons = {
    "manual", "restore", "config-save", "config-switch", "subscription-update"};

// The fetch of missing geodata before a start gets half of the time the
// start has left (30 s when it has no deadline): offline, or with the
// download host blocked, the downloader's retries would otherwise take the
// whole deadline and fail a start that needs no geodata to succeed.
constexpr auto kGeodataFetchLimit = 30s;

ContextPair geodataFetchContext(const Context& ctx) {
  std::optional<SteadyTime> deadline = ctx.Deadline();
  if (!deadline) return WithTimeout(ctx, kGeodataFetchLimit);
  auto left = *deadline - std::chrono::steady_clock::now();
  return WithTimeout(ctx, std::max<std::chrono::nanoseconds>(left / 2, 0ns));
}

}  // namespace

Controller::CoreTarget Controller::desiredTarget() const {
  DesiredState d = Desired.Get();
  CoreTarget t{d.activeConfig, d.mode, d.tun};
  if (t.profile.empty()) {
    AppBehavior b = Behavior.Get();
    t.profile = b.activeConfig;
    t.mode = b.activeMode;
  }
  return t;
}

bool Controller::coreSatisfies(const CoreTarget& target) const {
  if (!core_.IsRunning()) return false;
  CoreRuntimeState rs = runtimeState_.Get();
  return rs.running && rs.purpose == "user" && rs.tun == target.tun &&
         rs.activeConfig == target.profile && rs.mode == target.mode;
}

Status Controller::ensureAssets(const Context& ctx, bool tun) {
  runtimeassets::EnsureReadyResult ready =
      runtimeassets::EnsureReady(ctx, true, tun, false, runtimeassets::kReasonInvalid);
  if (auto it = ready.status.assets.find("core"); it != ready.status.assets.end()) {
    std::string version = it->second.ready ? it->second.version : "";
    std::unique_lock lock(mu_);
    coreVersion_ =
        version.empty() && it->second.ready ? std::string(runtimeassets::kVersionUnknown) : version;
  }
  if (!ready.error) return {};
  for (const auto& [key, health] : ready.status.assets) {
    if (!health.ready && !health.error.empty()) {
      logWarn("Рабочий компонент недоступен: %s path=%s error=%s", key, health.path, health.error);
    }
  }
  return Fail(Errorf("Рабочий компонент недоступен: %w", *ready.error));
}

void Controller::RefreshCoreVersion(const Context& ctx) {
  runtimeassets::AssetHealth core = runtimeassets::CheckCore(ctx);
  std::string text = !core.ready            ? "не установлено"
                     : core.version.empty() ? std::string(runtimeassets::kVersionUnknown)
                                            : core.version;
  std::unique_lock lock(mu_);
  coreVersion_ = std::move(text);
}

Status Controller::startUserCoreLocked(const Context& ctx, const CoreTarget& target) {
  if (coreSatisfies(target)) return {};
  if (Status st = ensureAssets(ctx, target.tun); !st) return st;
  if (target.profile.empty()) return Fail(ErrNoActiveConfig);
  if (target.tun) {
    if (Status st = EnsureHelperReady("tun-start"); !st) return st;
  }
  if (Status st = clash::BuildRuntimeConfig(target.profile, target.mode, Behavior.Get().logLevel,
                                            target.tun);
      !st) {
    return st;
  }
  // Missing geodata is fetched before the core needs it; without it the
  // core still starts, with whatever geodata the seed repair laid down.
  {
    auto [geoCtx, release] = geodataFetchContext(ctx);
    Status st = EnsureRuntimeAssets(geoCtx, Behavior.Get());
    release();
    if (!st) logWarn("Не удалось подготовить рабочие ресурсы: %v", st.error());
  }
  // A core running for delay tests is taken over, or stopped when it runs
  // something else than what the user wants.
  yieldDelayCoreLocked(target);
  if (Status st = core_.Start(ctx, target.tun); !st) return st;
  if (Status st = probeReadyLocked(ctx); !st) return st;

  WallTime now = clock_.Now();
  bool proxyActive = false;
  {
    std::unique_lock lock(mu_);
    userCoreRunning_ = true;
    tunActive_ = target.tun;
    coreStartedAt_ = now;
    proxyActive = sysProxyActive_;
  }
  runtimeState_.Set(CoreRuntimeState{true, 0, target.tun ? "helper" : "direct", "user", target.tun,
                                     proxyActive, target.profile, target.mode, now});
  SyncState();
  replayNodeChoices(target.profile);
  return {};
}

// Asks the core's controller for "/configs" until it answers. A core that
// has ended meanwhile cannot answer any more: the probe stops there instead
// of spending its remaining attempts on a closed port.
Status Controller::probeReadyLocked(const Context& ctx) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    if (std::optional<Error> err = ctx.Err()) {
      stopCoreProcessLocked();
      return Fail(*err);
    }
    Result<nlohmann::json> answer = clash::doKernelGetWithContext(ctx, "/configs");
    if (answer) return {};
    last = answer.error();
    if (!core_.IsRunning()) break;
    if (ctx.Wait(kProbePause)) {
      stopCoreProcessLocked();
      return Fail(ctx.Err().value_or(ErrCanceled));
    }
  }
  stopCoreProcessLocked();
  return Fail(Errorf("Не удалось запустить ядро: %s", ClassifyProbeError(last)));
}

void Controller::stopCoreProcessLocked() {
  core_.Stop();
  {
    std::unique_lock lock(mu_);
    userCoreRunning_ = false;
    coreStartedAt_ = WallTime{};
  }
  runtimeState_.Clear();
}

Status Controller::EnsureCoreRunning(const Context& ctx) {
  std::lock_guard lifecycle(coreLifecycleMu_);
  return startUserCoreLocked(ctx, desiredTarget());
}

Status Controller::RestartCore(const Context& ctx) {
  return RestartCoreWithReason(ctx, "internal");
}

Status Controller::RestartCoreWithReason(const Context& ctx, std::string_view reason) {
  // A restart that is not the user's own doing waits for long-lived
  // connections to end instead of cutting them.
  if (Status st = guardDisruptiveAction(reason); !st) {
    queuePendingDisruptiveAction(reason);
    return st;
  }
  {
    std::lock_guard lifecycle(coreLifecycleMu_);
    stopCoreProcessLocked();
    if (Status st = startUserCoreLocked(ctx, desiredTarget()); !st) {
      // The proxy may still point at the port of the core just stopped.
      dropProxyOfDeadCore();
      SyncState();
      return st;
    }
    DesiredState d = Desired.Get();
    // Nothing wanted: the start has proved the configuration, the core goes.
    if (!d.coreRunning && !d.systemProxy && !d.tun) stopCoreProcessLocked();
  }
  events_.Emit("core-restarted", nlohmann::json{{"reason", reason}});
  if (std::ranges::find(kDelayCacheReasons, reason) != kDelayCacheReasons.end()) {
    events_.Emit("delay-cache-clear", reason);
  }
  SyncState();
  return {};
}

void Controller::StopCoreProcess() {
  std::lock_guard lifecycle(coreLifecycleMu_);
  stopCoreProcessLocked();
}

void Controller::DisableAll() {
  {
    std::lock_guard lifecycle(coreLifecycleMu_);
    stopCoreProcessLocked();
    (void)systemProxy_.disable();
    {
      std::unique_lock lock(mu_);
      sysProxyActive_ = false;
      tunActive_ = false;
      userCoreRunning_ = false;
      coreStartedAt_ = WallTime{};
    }
    teardownDelayCoreLocked();
  }
  SyncState();
}

Status Controller::StartCoreOnly(const Context& ctx, std::string_view profileID) {
  AppBehavior b = Behavior.Get();
  if (Status st = clash::BuildRuntimeConfig(profileID, b.activeMode, b.logLevel, false); !st) {
    return st;
  }
  return core_.Start(ctx, false);
}

void Controller::OnCoreExit(const std::string& message) {
  bool proxyWasActive = false;
  bool wasServing = false;
  {
    std::unique_lock lock(mu_);
    proxyWasActive = sysProxyActive_;
    wasServing = userCoreRunning_ || sysProxyActive_;
    sysProxyActive_ = false;
    tunActive_ = false;
    userCoreRunning_ = false;
    coreStartedAt_ = WallTime{};
  }
  runtimeState_.Clear();
  if (proxyWasActive) {
    if (Status st = systemProxy_.disable(); !st) {
      logWarn("Не удалось отключить системный прокси после аварийного завершения ядра: %v",
              st.error());
    }
  }
  events_.Emit("clash-exited", message);
  SyncState();
  // A core that ends while it is still being started is reported by that
  // start, and the watchdog tries again; queueing a reconciliation for it
  // too would restart a core that dies at once in a tight loop.
  if (wasServing) Supervisor.ReconcileAsync("core-exited");
}

}  // namespace tev::appcore
