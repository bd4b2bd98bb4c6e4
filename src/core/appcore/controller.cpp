/*
 * Builds and tears down the Controller and answers its read-side queries. The constructor gives
 * every member the same clock and event sink, then loads the preferences, the desired state and
 * the node choices, registers for core exits through a shared gate, and creates the
 * outbound-address detector last. The destructor closes that gate before stopping any background
 * job. GetAppState assembles the page's snapshot from the flags under mu_ and from the stores;
 * SyncState publishes it and starts or stops the monitors according to whether the user's core
 * runs.
 */
#include "core/appcore/controller.h"

#include "core/clash/controller_access.h"
#include "core/clash/core_process.h"
#include "core/clash/profiles.h"
#include "core/clash/runtime_config.h"
#include "core/sys/process.h"
#include "core/utils/paths.h"
#include "core/utils/theme.h"

namespace tev::appcore {

namespace {

// Every member that takes a clock receives this result, so with no clock in the options they all
// share SystemClock().
Clock& clockOf(const ControllerOptions& o) { return o.clock ? *o.clock : SystemClock(); }

// Only the missing operations are bound to core/sysproxy, so a caller may supply any subset and
// keep its own versions.
SystemProxyAccess bindSystemProxy(SystemProxyAccess given) {
  if (!given.read) given.read = [] { return sysproxy::GetSystemProxyState(); };
  if (!given.enable) {
    given.enable = [](std::string_view host, int port, std::string_view bypass) {
      return sysproxy::EnableSystemProxy(host, port, bypass);
    };
  }
  if (!given.disable) given.disable = [] { return sysproxy::DisableSystemProxy(); };
  return given;
}

}  // namespace

Controller::Controller(EventSink& events, std::string version, std::function<void()> onStateChange,
                       ControllerOptions options)
    : Tasks(events),
      Supervisor(*this, clockOf(options)),
      Desired(clockOf(options)),
      Nodes(DataDir() / "offline_nodes.json"),
      Delay(*this, events),
      UpdateTasks(events),
      GeoUpdates(events, UpdateTasks, clockOf(options),
                 [this](const Context& ctx, const std::string& key, const GeoProgressFunc& p) {
                   // The geodata manager calls back into the controller, so each update reads the
                   // current preferences when it runs.
                   return updateGeoDatabase(ctx, key, p);
                 }),
      clock_(clockOf(options)),
      core_(options.core ? *options.core : clash::DefaultCoreProcess()),
      events_(events),
      onStateChange_(std::move(onStateChange)),
      version_(std::move(version)),
      systemProxy_(bindSystemProxy(std::move(options.systemProxy))),
      txt_(options.txtResolvers.empty() ? clash::TxtResolver::PublicResolvers()
                                        : std::move(options.txtResolvers)),
      appLogger_(events, [this] { return Behavior.Get().appLogLevel; }),
      exitGate_(std::make_shared<ExitGate>()),
      proxyState_(events, clock_, [this] { return core_.IsRunning(); }),
      traffic_(events, clock_, appLogger_, options.traffic),
      logs_(appLogger_, options.logStream),
      connections_(events, clock_),
      guard_(
          clock_, events, [this] { return Behavior.Get(); },
          [this](const Context& ctx, std::string_view reason) {
            return RestartCoreWithReason(ctx, reason);
          },
          [this](std::string_view level, const std::string& text) { LogApp(level, "%s", text); },
          std::move(options.guard)),
      autoDelay_(clock_, {.behavior = [this] { return Behavior.Get(); },
                          .startBatch =
                              [this](const std::string& reason) {
                                logInfo("Triggering auto delay test, reason: %s", reason);
                                Delay.StartTestAllProxiesAuto(reason);
                              }}) {
  // The preferences must be open before Nodes.Load, which is keyed by their activeConfig, and
  // before the reset check reads restoreOnStartup.
  Behavior.Open();
  Desired.Load();
  Nodes.Load(Behavior.Get().activeConfig);
  DesiredState d = Desired.Get();
  // Example: restoreOnStartup is off and the last run left coreRunning on; all three switches are
  // saved as off with the same profile and mode. A failed save is only logged.
  if (!Behavior.Get().restoreOnStartup && (d.coreRunning || d.systemProxy || d.tun)) {
    if (auto s = Desired.SetAndSave(false, false, false, d.activeConfig, d.mode); !s) {
      logWarn("не удалось сбросить желаемое состояние: %v", s.error());
    }
  }
  exitGate_->controller = this;
  // The callback captures the gate by shared_ptr, so the gate outlives the controller; holding its
  // lock while calling makes the destructor wait for a report already in progress.
  core_.SetOnExitCallback([gate = exitGate_](const std::string& message) {
    std::lock_guard lock(gate->mu);
    if (gate->controller) gate->controller->OnCoreExit(message);
  });
  outboundIP_ = std::make_unique<OutboundIPDetector>(
      OutboundIPEndpointsFromEnvironment(),
      [this] {
        AppState s = GetAppState();
        return OutboundRouteInputs{s.actualTun, s.actualSystemProxy, s.isRunning, s.activeConfig};
      },
      [] { return clash::GetProxyPort(); },
      [this](const std::string& line) { logError("%s", line); });
}

Controller::~Controller() {
  {
    // Waits for an exit report in progress; later ones find no controller.
    std::lock_guard lock(exitGate_->mu);
    exitGate_->controller = nullptr;
  }
  // The guard goes first, before the components its waiting restarts use are stopped; the task
  // runner shuts down last.
  guard_.Stop();
  GeoUpdates.Stop();
  if (startupJobs_) startupJobs_->Stop();
  autoDelay_.Stop();
  Delay.Stop();
  delayCoreTimers_.Stop();
  Supervisor.Stop();
  background_.Stop();
  proxyState_.Stop();
  traffic_.Stop();
  logs_.Stop();
  connections_.Stop();
  Tasks.Shutdown();
}

AppState Controller::GetAppState() const {
  AppBehavior b = Behavior.Get();
  DesiredState d = Desired.Get();
  AppState s;
  {
    std::shared_lock lock(mu_);
    // Both must hold, so a core started only for delay tests reports as not running.
    s.isRunning = core_.IsRunning() && userCoreRunning_;
    s.version = coreVersion_;
    // The plain and "actual" fields carry the same flag value.
    s.actualSystemProxy = s.systemProxy = sysProxyActive_;
    s.actualTun = s.tun = tunActive_;
    s.updateReady = updateReady_;
    s.newAppVersion = newAppVersion_;
    s.updateDownloaded = !downloadedUpdatePath_.empty();
    s.downloadedPath = downloadedUpdatePath_;
  }
  // The elevation check and the theme are read after mu_ is released, which keeps mu_ free of I/O.
  s.isAdmin = sys::IsElevated();
  s.mode = b.activeMode;
  s.theme = GetGlobalTheme();
  s.hideLogs = b.hideLogs;
  s.appLogLevel = b.appLogLevel;
  s.desiredSystemProxy = d.systemProxy;
  s.desiredTun = d.tun;
  s.appVersion = version_;
  s.activeConfig = b.activeConfig;
  // A selected profile missing from the index shows as its identifier.
  s.activeConfigName = b.activeConfig;
  if (std::optional<clash::SubIndexItem> item = clash::FindSubIndexByID(b.activeConfig)) {
    if (!item->name.empty()) s.activeConfigName = item->name;
    s.activeConfigType = item->type;
  }
  s.delayRetention = b.delayRetention;
  s.delayRetentionTime = b.delayRetentionTime;
  return s;
}

void Controller::SyncState() {
  AppState s = GetAppState();
  events_.Emit("app-state-sync", s);
  // While the user's core runs, the traffic stream starts with the proxyTrafficOnly preference and
  // the proxy-state monitor starts; otherwise both stop.
  if (s.isRunning) {
    traffic_.Start(Context::Background(), clash::APIURL("/traffic?interval=900"),
                   Behavior.Get().proxyTrafficOnly);
    proxyState_.Start(Context::Background());
  } else {
    // A stopped stream sends its zero snapshot; an idle one need not again.
    if (traffic_.Running()) traffic_.Stop();
    proxyState_.Stop();
  }
  if (onStateChange_) onStateChange_();
}

void Controller::SyncProxyStateOnce() {
  // The sync is given at most 3 s; cancel releases the timeout's resources once it returns.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  proxyState_.SyncOnce(ctx);
  cancel();
}

void Controller::StopTrafficStream() { traffic_.Stop(); }

void Controller::ResetTrafficTotals() { traffic_.ResetRuntimeState(); }

void Controller::StartLogStream() {
  std::string level = Behavior.Get().logLevel;
  // An empty logLevel preference starts the stream at "info".
  logs_.Start(Context::Background(), level.empty() ? "info" : level);
}

void Controller::StopLogStream() { logs_.Stop(); }

bool Controller::IsLogStreamRunning() const { return logs_.IsRunning(); }

std::vector<logger::LogEntry> Controller::GetRecentLogs() const {
  return logger::Buffer().GetAll();
}

std::vector<logger::LogEntry> Controller::SearchLogs(std::string_view query) const {
  return logger::Buffer().Search(query);
}

void Controller::ClearLogs() { logger::Buffer().Clear(); }

Result<ConnectionsSnapshot> Controller::GetConnections() const {
  return connections_.GetSnapshot();
}

void Controller::StartConnectionMonitor() { connections_.Start(Context::Background()); }

void Controller::StopConnectionMonitor() { connections_.Stop(); }

bool Controller::IsUserRunning() const {
  std::shared_lock lock(mu_);
  return userCoreRunning_;
}

std::unique_ptr<Controller> NewController(EventSink& events, std::string version,
                                          std::function<void()> onStateChange,
                                          ControllerOptions options) {
  return std::make_unique<Controller>(events, std::move(version), std::move(onStateChange),
                                      std::move(options));
}

Result<OutboundIPResult> Controller::GetOutboundIP(bool force) {
  // outboundIP_ is always created by the constructor, so this forward needs no null check.
  return outboundIP_->GetOutboundIP(force);
}

Result<OutboundIPResult> Controller::GetOutboundIPForRoute(bool force,
                                                           std::string_view expectedRoute) {
  return outboundIP_->GetOutboundIPForRoute(force, expectedRoute);
}

}  // namespace tev::appcore
