// The Controller: the one object that owns the application's state.
//
// It holds the user's preferences (Behavior), what the user wants running
// (Desired), the background task runner (Tasks), the supervisor that makes
// the core and the system proxy match the desired state (Supervisor), the
// runtime flags of what actually runs, and the application log on its way
// to the page. The page sees all of it as one snapshot, AppState, published
// by SyncState as "app-state-sync".
//
// Lock order, outermost first: the TUN-settings lock, the component-update
// lock, the supervisor lock, coreLifecycleMu_, the delay-core lock, then mu_
// and the stores' own locks (leaves), then the settings store's lock. mu_ is held only for
// reading or writing flags, never across I/O. The core-exit callback takes
// no supervisor or lifecycle lock: it queues a reconciliation. The
// disruptive-action guard's lock is a leaf too; its waiting restarts take
// coreLifecycleMu_ like any other restart, never while holding it.
// The delay-test scheduler's lock is taken before anything its tasks take
// (the preferences' lock, the delay manager's task list): a refresh joins
// the old schedule under it, and nothing holding a controller lock refreshes.
// The geodata manager's locks and the task store's are leaves: none is held
// while a download runs, a state is stored or an event is emitted (the
// store's emit lock is taken before its map lock and only around the emit).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/concurrency.h"
#include "base/context.h"
#include "base/event_sink.h"
#include "base/format.h"
#include "base/shared_mutex.h"
#include "core/appcore/auto_delay.h"
#include "core/appcore/behavior.h"
#include "core/appcore/connection_monitor.h"
#include "core/appcore/delay.h"
#include "core/appcore/geo_updates.h"
#include "core/appcore/guard.h"
#include "core/appcore/lite_servers.h"
#include "core/appcore/log_dispatcher.h"
#include "core/appcore/log_stream.h"
#include "core/appcore/offline_nodes.h"
#include "core/appcore/outbound_ip.h"
#include "core/appcore/proxy_state.h"
#include "core/appcore/state.h"
#include "core/appcore/supervisor.h"
#include "core/appcore/traffic_monitor.h"
#include "core/appcore/update_tasks.h"
#include "core/clash/profiles.h"
#include "core/clash/sub_dns.h"
#include "core/clash/subscription.h"
#include "core/logger/logger.h"
#include "core/sysproxy/sysproxy.h"
#include "core/tasks/manager.h"

namespace tev::clash {
class CoreProcess;
struct DNSConfig;
struct NetworkConfig;
struct TunConfig;
}  // namespace tev::clash

namespace tev::appcore {

// The page's snapshot of the application.
struct AppState {
  bool isRunning = false;
  bool isAdmin = false;
  std::string platform = "windows";
  std::string mode;
  std::string theme;
  bool hideLogs = false;
  std::string appLogLevel;
  bool desiredSystemProxy = false;
  bool desiredTun = false;
  bool actualSystemProxy = false;
  bool actualTun = false;
  bool systemProxy = false;
  bool tun = false;
  std::string version;  // the installed core's
  std::string appVersion;
  std::string activeConfig;
  std::string activeConfigName;
  std::string activeConfigType;
  bool delayRetention = false;
  std::string delayRetentionTime;
  bool updateReady = false;
  std::string newAppVersion;
  bool updateDownloaded = false;
  std::string downloadedPath;

  bool operator==(const AppState&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AppState, isRunning, isAdmin, platform, mode, theme, hideLogs,
                                   appLogLevel, desiredSystemProxy, desiredTun, actualSystemProxy,
                                   actualTun, systemProxy, tun, version, appVersion, activeConfig,
                                   activeConfigName, activeConfigType, delayRetention,
                                   delayRetentionTime, updateReady, newAppVersion, updateDownloaded,
                                   downloadedPath)

// The three operations on the system proxy the controller uses. Bound to
// core/sysproxy unless given.
struct SystemProxyAccess {
  std::function<Result<sysproxy::SystemProxyState>()> read;
  std::function<Status(std::string_view host, int port, std::string_view bypass)> enable;
  std::function<Status()> disable;
};

// How this process was started, for Bootstrap.
struct BootstrapOptions {
  bool IsStartupLaunch = false;  // "--startup": launched by the start-up task
  bool Silent = false;           // the window starts hidden (the facade's concern)
};

struct ControllerOptions {
  Clock* clock = nullptr;              // nullptr: SystemClock()
  clash::CoreProcess* core = nullptr;  // nullptr: the process-wide core
  SystemProxyAccess systemProxy;       // empty: core/sysproxy
  TrafficPacing traffic;               // the traffic monitor's times
  clash::LogStreamPacing logStream;    // the core log stream's times
  GuardOptions guard;                  // where the restart guard reads the connections
  // DNS-over-HTTPS JSON endpoints for profiles published in TXT records;
  // empty: the public resolvers.
  std::vector<std::string> txtResolvers;
};

class Controller {
 public:
  // Loads the preferences and the desired state; unless the user asked for
  // restoration at start, a previous run's wish to run the core, the proxy
  // or TUN is cleared (profile and mode kept). Registers itself for the
  // core's unexpected exits.
  Controller(EventSink& events, std::string version, std::function<void()> onStateChange,
             ControllerOptions options = {});
  // Stops the supervisor and every background job before the members they
  // use go; the core itself is left as it is (the shutdown path stops it).
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  BehaviorStore Behavior;
  tasks::Manager Tasks;
  CoreSupervisor Supervisor;
  DesiredStateStore Desired;
  OfflineNodeStore Nodes;  // the user's node choices per profile
  DelayTestManager Delay;
  // The component update tasks the page lists, and the geodata updates;
  // stopped by the destructor before the members they use go.
  ComponentUpdateTaskStore UpdateTasks;
  GeoUpdateManager GeoUpdates;

  // --- start and preferences -----------------------------------------------

  // Called once when the window is up: clears what older versions left,
  // starts the supervisor, and either restores the previous run's
  // connection in the background (a launch by the start-up task with
  // restoreOnStartup) or switches the desired state off. `ctx` ends every
  // background job it starts.
  void Bootstrap(const Context& ctx, const BootstrapOptions& options);
  // Stores the preferences (normalised), applies what a changed preference
  // drives (the delay-test schedule, the core log level, the traffic
  // counting) and publishes the snapshot; a store error changes nothing.
  Status SaveAppBehavior(AppBehavior next);
  // Starts the automatic delay-test schedule anew (or ends it when the
  // preference is off).
  void RefreshAutoDelayTest(const AutoDelayRefresh& refresh);
  bool IsAutoDelayScheduled() const;

  // --- the user's toggles and the core -----------------------------------

  // The user switches the system proxy or TUN mode: the desired state is
  // saved and reconciled; on failure the previous desired state comes back.
  Status ToggleSystemProxy(const Context& ctx, bool enabled);
  Status ToggleTunMode(const Context& ctx, bool enabled);
  // RestartCoreWithReason with "internal".
  Status RestartCore(const Context& ctx);
  // Stops the user's core and starts it for the desired state; with nothing
  // wanted the new start only validates the configuration and the core is
  // stopped again. Emits "core-restarted" {"reason"} (and, for restarts that
  // change what the page's delay results mean, "delay-cache-clear").
  Status RestartCoreWithReason(const Context& ctx, std::string_view reason);
  // Starts the user's core for the desired state unless it runs as wanted.
  Status EnsureCoreRunning(const Context& ctx);
  // Stops the core, turns the system proxy off (whoever set it) and clears
  // the running flags; the desired state is left alone.
  void DisableAll();
  // Stops the user's core and clears its flags; the system proxy and the
  // desired state are left alone.
  void StopCoreProcess();
  // Builds the runtime configuration for `profileID` (preferences' mode and
  // log level, no TUN) and starts the core directly: no probe, no state.
  Status StartCoreOnly(const Context& ctx, std::string_view profileID);
  bool IsUserRunning() const;
  // Makes the helper service answer; concurrent callers share one run.
  Status EnsureHelperReady(std::string_view reason);
  // The core ended without being asked to (the core process's exit callback).
  void OnCoreExit(const std::string& message);
  // Reads the installed core's version again for the page's snapshot.
  void RefreshCoreVersion(const Context& ctx);

  // --- profiles and settings (profile_ops.cpp) -------------------------------

  // Makes `id` the active profile, in the preferences and the desired state;
  // a running core restarts on it ("config-switch"). Nothing happens when it
  // is the active profile already.
  Status SelectLocalConfig(const Context& ctx, std::string_view id);
  // Deletes the profile. Deleting the active one clears the choice and
  // switches off what it served: the desired switches, the core and the
  // system proxy.
  Status DeleteConfig(std::string_view id);
  Status RenameConfig(std::string_view id, std::string name);
  // Imports a local Clash file as a new profile; returns its ID.
  Result<std::string> DoLocalImport(const std::filesystem::path& path, std::string name);
  // Checks and saves an edited profile text ("config-file-saved"); for the
  // active profile the delay results are cleared and a running core, or one
  // the proxy or TUN needs, restarts on it ("config-save", "config-changed").
  Status SaveConfigText(const Context& ctx, std::string_view id, std::string_view text);
  // Validates and stores the TUN settings; a running core restarts on them,
  // and when it cannot, the old settings and their core come back.
  Status SaveTunConfig(const Context& ctx, const clash::TunConfig& next);
  // Store the settings; a running core restarts on them ("internal").
  Status SaveDNSConfig(const Context& ctx, const clash::DNSConfig& next);
  Status SaveNetworkConfig(const Context& ctx, const clash::NetworkConfig& next);
  // The same with the built-in defaults.
  Status ResetTunConfig(const Context& ctx);
  Status ResetDNSConfig(const Context& ctx);
  Status ResetNetworkConfig(const Context& ctx);

  // --- subscriptions (subscription_ops.cpp) ----------------------------------

  // Adds or refreshes the subscription at `url` with the preferences' user
  // agent; when it is the active profile of a running core, the core reads
  // it again at once.
  Status UpdateSub(const Context& ctx, std::string_view name, std::string_view url,
                   const clash::SubFetchOptions& options = {});
  // Refreshes a known subscription with its stored mirrors, headers and
  // conversion choice.
  Status UpdateSingleSub(const Context& ctx, std::string_view id);
  // Refreshes every subscription in the background task "subs-update"; a
  // failed one is skipped.
  void UpdateAllSubsAsync(const Context& ctx);
  // What `url` serves, asked directly within 30 s.
  clash::SubProbe ProbeSubscription(const Context& ctx, std::string_view url,
                                    const std::map<std::string, std::string>& headers);
  // Adds the profile published in the TXT record of `domain`: a
  // subscription (returns its URL) or a profile text (returns the new ID).
  Result<std::string> AddSubscriptionViaDNS(const Context& ctx, std::string_view domain,
                                            std::string_view name);

  // --- the disruptive-action guard (guard.cpp) -------------------------------

  // The long-lived proxied connections open now.
  LongConnectionSnapshot GetLongConnectionSnapshot() const;
  // The restarts waiting for long connections to end, oldest first.
  std::vector<PendingDisruptiveAction> PendingDisruptiveActions() const;
  // Drops the waiting restarts for good (the application is quitting: none
  // may start the core again after the shutdown has stopped it).
  void StopPendingDisruptiveActions();

  // --- node choices and the routing mode -----------------------------------

  // Stores the mode ("rule", "global", "direct"; the core judges the text)
  // and, while the core runs, switches the core to it; entering global mode
  // points "GLOBAL" at the user's node. Nothing happens when it is the
  // current mode.
  Status UpdateClashMode(const Context& ctx, std::string_view mode);
  // Selects `node` in `group` of the running core and remembers it for the
  // profile. In global mode the node must be in the group and in "GLOBAL",
  // and is selected in both; nothing is remembered when the core refuses.
  Status SelectProxyWithModeSync(const Context& ctx, std::string_view profileID,
                                 std::string_view mode, std::string_view group,
                                 std::string_view node);
  // Only remembers the choice (the core is not running); in global mode for
  // "GLOBAL" too.
  void SelectOfflineProxyWithModeSync(std::string_view profileID, std::string_view mode,
                                      std::string_view group, std::string_view node);
  // The profile's server list from its text; ErrNoActiveConfig for an empty
  // or unknown identifier.
  Result<LiteServers> LiteProfileServers(std::string_view profileID) const;
  // The main selector of the selected profile; empty on any error.
  std::string GetMainSelector() const;
  // Sends every group's current choice to the page now (while the core runs).
  void SyncProxyStateOnce();

  // --- live monitors ---------------------------------------------------------
  // The traffic monitor follows the running core by itself (SyncState);
  // the page may stop it and reset its totals.
  void StopTrafficStream();
  void ResetTrafficTotals();
  // The core's log stream at the logLevel preference ("info" when empty).
  void StartLogStream();
  void StopLogStream();
  bool IsLogStreamRunning() const;
  // The process log (the last 500 entries of the application and the core).
  std::vector<logger::LogEntry> GetRecentLogs() const;
  std::vector<logger::LogEntry> SearchLogs(std::string_view query) const;
  void ClearLogs();
  // The core's open connections, now; and their stream to the page.
  Result<ConnectionsSnapshot> GetConnections() const;
  void StartConnectionMonitor();
  void StopConnectionMonitor();
  // Sends the profile's remembered choices of "Selector" and "Fallback"
  // groups, and in global mode its "GLOBAL" node, to the running core;
  // failures are only logged. Runs after every start of the user's core.
  void applyStoredProxySelections(const Context& ctx, std::string_view profileID);

  // Built fresh on every call; takes only read locks, so any thread may ask.
  AppState GetAppState() const;
  // Emits "app-state-sync" with the snapshot, starts or stops the monitors
  // that follow the running core, then calls onStateChange.
  void SyncState();
  EventSink& GetEvents() const { return events_; }

  // Logs through the application log: the level is normalised, the entry
  // recorded, and emitted as "log-message" when it passes appLogLevel.
  template <typename... Args>
  void LogApp(std::string_view level, std::string_view format, const Args&... args) {
    appLogger_.AddApp(
        logger::LogEntry{logger::NormalizeLevel(level), "app", Sprintf(format, args...), ""});
  }

  // --- component updates (component_updates.cpp) ----------------------------

  // Cancels the update of that key: a geodata key through GeoUpdates, any
  // other through the task runner.
  void CancelUpdateTask(const std::string& key);
  // Deletes the partial download of a component update ("core-update",
  // "driver-install", or a geodata key): the target name with ".tmp" and
  // ".tmp.meta.json".
  void ClearUpdateCache(const std::string& key);
  // Cancels the task, clears its partial download (a later attempt starts
  // from zero) and drops its state from the list.
  void RemoveUpdateTask(const std::string& key);
  // Removes every finished state from the task list.
  void ClearFinishedUpdateTasks();
  // The geodata updates the page asks for (GeoUpdateManager).
  void UpdateGeoDatabaseAsync(const Context& ctx, const std::string& key);
  void UpdateAllGeoDatabasesAsync(const Context& ctx);
  // How every controller download goes out: through the core's proxy port
  // while the core process runs, preferred while the system proxy or TUN
  // is on.
  downloader::DownloadStrategy getDynamicStrategy() const;
  // The core update as the task "core-update": the pending asset of the
  // last check (else the latest release's) prepared, the core stopped,
  // swapped and brought back. Refused with a notice when core/bin cannot
  // be written.
  void UpdateCoreComponentAsync(const Context& ctx);
  // The Wintun DLL downloaded and swapped in the same way ("driver-install").
  void InstallTunDriverAsync(const Context& ctx);
  // Asks for the latest core release within 15 s ("core-update-check"):
  // "core-update-available" and the pending asset when it is newer, else
  // "core-update-none".
  void CheckCoreUpdateAsync(const Context& ctx);
  // Whether this process may write in core/bin.
  bool IsCoreBinWritable() const;

  // --- delay tests: the on-demand delay core (delay_core.cpp) ----------------

  // A hold on a running core for delay tests; letting go of the last one
  // arms the 15 s stop of a core started for the tests.
  class DelayCoreLease {
   public:
    DelayCoreLease(Controller* owner, bool warmup);
    DelayCoreLease(DelayCoreLease&& other) noexcept;
    DelayCoreLease& operator=(DelayCoreLease&&) = delete;
    ~DelayCoreLease();
    // The core started within the last 20 s: its first probes may be slow.
    bool Warmup() const { return warmup_; }

   private:
    Controller* owner_;
    bool warmup_;
  };
  // A running core for a delay test: the one that runs, the one being
  // started for another test, or one started now for the active profile.
  Result<DelayCoreLease> EnsureDelayCore(const Context& ctx);
  bool NeedsDelayWarmup() const;
  // An application update is downloading; automatic delay tests go gentler
  // then. Nothing downloads application updates yet: until the self-update
  // sets it, it stays false.
  bool IsAppUpdateDownloading() const;
  void SetAppUpdateDownloading(bool downloading);
  // An automatic delay-test batch runs (the manager sets it).
  bool IsAutoDelayRunning() const;
  void SetAutoDelayRunning(bool running);

  // --- the public addresses traffic leaves under (outbound_ip.h) ------------

  Result<OutboundIPResult> GetOutboundIP(bool force);
  Result<OutboundIPResult> GetOutboundIPForRoute(bool force, std::string_view expectedRoute);

 private:
  template <typename... Args>
  void logInfo(std::string_view format, const Args&... args) {
    LogApp("info", format, args...);
  }
  template <typename... Args>
  void logWarn(std::string_view format, const Args&... args) {
    LogApp("warn", format, args...);
  }
  template <typename... Args>
  void logError(std::string_view format, const Args&... args) {
    LogApp("error", format, args...);
  }

  friend class CoreSupervisor;

  // Runs one component update as task `key` of Tasks; see
  // ComponentUpdateOptions. Transactions exclude each other.
  Status runComponentUpdateTransaction(const Context& ctx, const std::string& key,
                                       const ComponentUpdateOptions& options);
  Status checkCoreUpdate(const Context& ctx);
  // One geodata update: the key's file from its preference's URL.
  Status updateGeoDatabase(const Context& ctx, const std::string& key,
                           const GeoProgressFunc& onProgress);

  // What the core is to run: the desired profile and mode, or the
  // preferences' when the desired state names no profile.
  struct CoreTarget {
    std::string profile;
    std::string mode;
    bool tun = false;
  };
  CoreTarget desiredTarget() const;
  bool coreSatisfies(const CoreTarget& target) const;
  Status startUserCoreLocked(const Context& ctx, const CoreTarget& target);
  Status ensureAssets(const Context& ctx, bool tun);
  Status probeReadyLocked(const Context& ctx);
  // After a start: the remembered choices go back into the core, in the
  // background with a deadline of its own.
  void replayNodeChoices(std::string profileID);
  Status validateProxySelection(const Context& ctx, std::string_view group, std::string_view node,
                                bool requireGlobal);
  Status selectGlobalProxyIfValid(const Context& ctx, std::string_view node);
  void syncGlobalSelectionOnModeEnter(const Context& ctx, std::string_view profileID);
  void stopCoreProcessLocked();
  // Refuses a restart that is not the user's own while long connections
  // are open (ErrLongConnectionActive); the refused restart is queued to
  // run by itself once they end.
  Status guardDisruptiveAction(std::string_view reason);
  void queuePendingDisruptiveAction(std::string_view reason);
  Status toggle(const Context& ctx, std::string_view reason, const DesiredState& next);
  // The start-up restore: up to five reconciliations on a widening
  // schedule; a cause no retry mends, or the fifth failure, switches
  // everything off with a notice.
  void runStartupRestoreJob(const Context& ctx);
  void abortStartupRestore(std::string_view reason);
  void clearDesiredSwitches();
  DesiredState switched(bool DesiredState::*which, bool enabled) const;

  // The system-proxy steps of a reconciliation.
  Status enableSystemProxy();
  Status disableSystemProxy();
  // Turns our proxy off when no core serves its port any more.
  void dropProxyOfDeadCore();
  // After a reconciliation: the flags follow the plan, as far as the core
  // really runs.
  void recordPlan(const RuntimePlan& plan);
  void notifyError(std::string_view text);
  // RestartCoreWithReason when the core process runs; else nothing.
  Status restartIfRunning(const Context& ctx, std::string_view reason);
  // The active profile rebuilt and read again by the running core; a
  // restart ("subscription-update") when that fails.
  Status reloadActiveConfigLive(const Context& ctx);
  // How a subscription download reaches its provider: through the core's
  // proxy port while the core runs, else directly.
  downloader::DownloadStrategy subscriptionRoute() const;
  // The download of one known subscription; whether the core reads it again
  // is the caller's choice.
  Result<std::string> downloadKnownSub(const Context& ctx, const clash::SubIndexItem& item);
  bool isActiveOfRunningCore(std::string_view id) const;
  Status updateAllSubs(const Context& ctx);

  Clock& clock_;
  clash::CoreProcess& core_;
  EventSink& events_;
  std::function<void()> onStateChange_;
  std::string version_;
  SystemProxyAccess systemProxy_;

  // Serialises the component update transactions; taken before the
  // supervisor lock and coreLifecycleMu_.
  std::mutex componentUpdateMu_;
  // Serialises every start and stop of the user's core.
  std::mutex coreLifecycleMu_;
  // Serialises TUN settings saves; held across their restart.
  std::mutex tunSaveMu_;
  SingleFlight<std::string, Status> helperReady_;
  clash::TxtResolver txt_;

  mutable SharedMutex mu_;        // guards the flags below
  bool sysProxyActive_ = false;   // the Windows proxy points at our core
  WallTime lastSysProxyApply_{};  // when this program last wrote the proxy
  bool tunActive_ = false;        // the running core was started in TUN mode
  bool updateReady_ = false;
  std::string newAppVersion_;
  std::string downloadedUpdatePath_;
  bool userCoreRunning_ = false;           // the user's core (not a delay-test core) runs
  WallTime coreStartedAt_{};               // zero while stopped
  std::string coreVersion_;                // the installed core's, for the snapshot
  std::string pendingCoreUpdateAssetURL_;  // the newer core the last check found
  std::string pendingCoreUpdateVersion_;

  LogDispatcher appLogger_;
  RuntimeStateStore runtimeState_;

  // The core process's exit callback reaches this controller through the
  // gate, which the destructor closes: a callback already on its way then
  // finds no controller instead of a destroyed one.
  struct ExitGate {
    std::mutex mu;
    Controller* controller = nullptr;
  };
  std::shared_ptr<ExitGate> exitGate_;

  TaskGroup background_;  // node-choice replays; joined by the destructor
  // The live monitors, each with one task of its own; stopped by the destructor.
  ProxyStateMonitor proxyState_;          // runs while the user's core does
  TrafficStreamManager traffic_;          // runs while the user's core does
  LogStreamManager logs_;                 // runs from the page's first request on
  ConnectionMonitorManager connections_;  // runs while the page lists connections
  // The start-up restore, under Bootstrap's context; set once by Bootstrap,
  // stopped first by the destructor (it reconciles through the supervisor).
  std::unique_ptr<TaskGroup> startupJobs_;

  // --- the on-demand delay core (delay_core.cpp) -----------------------------
  void releaseDelayCore();
  Result<DelayCoreLease> finishDelayCoreStart(const std::shared_ptr<DoneSignal>& attempt,
                                              const Status& started, const AppBehavior& b);
  Status startDelayCoreAndWaitReady(const Context& ctx, const std::string& profile);
  void stopDelayCoreUnlessUser();
  void stopDelayCoreTimerLocked();
  void onDelayCoreStopTimer(std::uint64_t generation);
  // With coreLifecycleMu_ held: DisableAll's part, and a start of the
  // user's taking over (or replacing) a delay core.
  void teardownDelayCoreLocked();
  void yieldDelayCoreLocked(const CoreTarget& target);

  std::mutex delayCoreMu_;  // guards the fields below, up to the timers
  int delayCoreRefs_ = 0;
  bool delayCoreStarted_ = false;   // the running core was started for delay tests
  bool delayCoreStarting_ = false;  // a start attempt runs; waiters wait on delayCoreReady_
  std::shared_ptr<DoneSignal> delayCoreReady_;  // closed when the attempt ends
  CancelFunc delayCoreStartCancel_;
  std::optional<Error> delayCoreStartErr_;
  CancelFunc delayCoreStopTimer_;        // cancels the armed stop timer
  std::uint64_t delayCoreTimerGen_ = 0;  // a timer fires only while still current
  std::string delayCoreProfile_;         // what the delay core was started with
  std::string delayCoreMode_;
  bool appUpdateDownloading_ = false;  // under mu_
  bool autoDelayRunning_ = false;      // under mu_
  TaskGroup delayCoreTimers_;          // the stop timers; stopped by the destructor

  // Reads the state through GetAppState; destroyed before the members
  // above, which ends its requests.
  std::unique_ptr<OutboundIPDetector> outboundIP_;
  // Restarts waiting for long connections to end; stopped first by the
  // destructor (they restart the core through the members above).
  DisruptiveActionGuard guard_;
  // The automatic delay tests; stopped first by the destructor (its batches
  // run on Delay).
  AutoDelayScheduler autoDelay_;
};

std::unique_ptr<Controller> NewController(EventSink& events, std::string version,
                                          std::function<void()> onStateChange,
                                          ControllerOptions options = {});

}  // namespace tev::appcore
