// The Controller: the one object that owns the application's state.
//
// It holds the user's preferences (Behavior), what the user wants running
// (Desired), the background task runner (Tasks), the runtime flags of what
// actually runs, and the application log on its way to the page. The page
// sees all of it as one snapshot, AppState, published by SyncState as
// "app-state-sync".
//
// Lock order, outermost first: the component-update lock, the supervisor
// lock, the core-lifecycle lock, the delay-core lock, then mu_ and the
// stores' own locks (leaves), then the settings store's lock. mu_ is held
// only for reading or writing flags, never across I/O.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/event_sink.h"
#include "base/format.h"
#include "base/shared_mutex.h"
#include "core/appcore/behavior.h"
#include "core/appcore/log_dispatcher.h"
#include "core/appcore/state.h"
#include "core/logger/logger.h"
#include "core/tasks/manager.h"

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

class Controller {
 public:
  // Loads the preferences and the desired state; unless the user asked for
  // restoration at start, a previous run's wish to run the core, the proxy
  // or TUN is cleared (profile and mode kept).
  Controller(EventSink& events, std::string version, std::function<void()> onStateChange,
             Clock& clock = SystemClock());
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  BehaviorStore Behavior;
  tasks::Manager Tasks;
  DesiredStateStore Desired;

  // Built fresh on every call; takes only read locks, so any thread may ask.
  AppState GetAppState() const;
  // Emits "app-state-sync" with the snapshot, then calls onStateChange.
  void SyncState();
  EventSink& GetEvents() const { return events_; }

  // Logs through the application log: the level is normalised, the entry
  // recorded, and emitted as "log-message" when it passes appLogLevel.
  template <typename... Args>
  void LogApp(std::string_view level, std::string_view format, const Args&... args) {
    appLogger_.AddApp(
        logger::LogEntry{logger::NormalizeLevel(level), "app", Sprintf(format, args...), ""});
  }

  // Cancels the background task of that name.
  void CancelUpdateTask(const std::string& key);
  // Deletes the partial download of a component update ("core-update",
  // "driver-install"): the target name with ".tmp" and ".tmp.meta.json".
  void ClearUpdateCache(const std::string& key);
  // Cancels the task, then clears its partial download.
  void RemoveUpdateTask(const std::string& key);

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

  EventSink& events_;
  std::function<void()> onStateChange_;
  std::string version_;

  mutable SharedMutex mu_;  // guards the flags below
  bool sysProxyActive_ = false;   // the Windows proxy points at our core
  bool tunActive_ = false;        // the running core was started in TUN mode
  bool updateReady_ = false;
  std::string newAppVersion_;
  std::string downloadedUpdatePath_;
  bool userCoreRunning_ = false;  // the user's core (not a delay-test core) runs

  LogDispatcher appLogger_;
  RuntimeStateStore runtimeState_;
};

std::unique_ptr<Controller> NewController(EventSink& events, std::string version,
                                          std::function<void()> onStateChange);

}  // namespace tev::appcore
