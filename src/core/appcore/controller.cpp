#include "core/appcore/controller.h"

#include <system_error>

#include "core/clash/profiles.h"
#include "core/sys/process.h"
#include "core/utils/paths.h"
#include "core/utils/theme.h"

namespace tev::appcore {
namespace fs = std::filesystem;

Controller::Controller(EventSink& events, std::string version, std::function<void()> onStateChange,
                       Clock& clock)
    : Tasks(events),
      Desired(clock),
      events_(events),
      onStateChange_(std::move(onStateChange)),
      version_(std::move(version)),
      appLogger_(events, [this] { return Behavior.Get().appLogLevel; }) {
  Behavior.Open();
  Desired.Load();
  DesiredState d = Desired.Get();
  if (!Behavior.Get().restoreOnStartup && (d.coreRunning || d.systemProxy || d.tun)) {
    if (auto s = Desired.SetAndSave(false, false, false, d.activeConfig, d.mode); !s) {
      logWarn("не удалось сбросить желаемое состояние: %v", s.error());
    }
  }
}

AppState Controller::GetAppState() const {
  AppBehavior b = Behavior.Get();
  DesiredState d = Desired.Get();
  AppState s;
  {
    std::shared_lock lock(mu_);
    s.isRunning = userCoreRunning_;
    s.actualSystemProxy = s.systemProxy = sysProxyActive_;
    s.actualTun = s.tun = tunActive_;
    s.updateReady = updateReady_;
    s.newAppVersion = newAppVersion_;
    s.updateDownloaded = !downloadedUpdatePath_.empty();
    s.downloadedPath = downloadedUpdatePath_;
  }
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
  events_.Emit("app-state-sync", GetAppState());
  if (onStateChange_) onStateChange_();
}

void Controller::CancelUpdateTask(const std::string& key) { Tasks.Cancel(key); }

void Controller::ClearUpdateCache(const std::string& key) {
  fs::path bin = DataDir() / "core" / "bin";
  fs::path target;
  if (key == "core-update") {
    target = bin / "clash.update.zip";
  } else if (key == "driver-install") {
    target = bin / "wintun.dll.zip";
  } else {
    return;
  }
  std::error_code ec;
  for (const char* suffix : {".tmp", ".tmp.meta.json"}) {
    fs::path partial = target;
    partial += suffix;
    fs::remove(partial, ec);
  }
}

void Controller::RemoveUpdateTask(const std::string& key) {
  CancelUpdateTask(key);
  ClearUpdateCache(key);
}

std::unique_ptr<Controller> NewController(EventSink& events, std::string version,
                                          std::function<void()> onStateChange) {
  return std::make_unique<Controller>(events, std::move(version), std::move(onStateChange));
}

}  // namespace tev::appcore
