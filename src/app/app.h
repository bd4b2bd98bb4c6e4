// App: the facade, the one object the page can call.
//
// It owns the event sink and the controller, binds its methods (and the
// library functions the page may call directly) into one BindingTable, and
// gives the shell its start and shutdown hooks. It adds deadlines, window
// control and a few compositions; the work itself is the controller's and
// the libraries'.
//
// Only methods whose backend exists are bound; the README's status section
// lists the rest. Adding one is one line in App::bind().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "app/event_sink.h"
#include "base/error.h"
#include "core/appcore/controller.h"
#include "core/clash/profiles.h"
#include "core/logger/logger.h"
#include "core/runtimeassets/assets.h"
#include "shell/run.h"

namespace tev::app {

// The version text, compiled in.
std::string_view AppVersion();

// The start options the start hook reads from the command line.
struct StartFlags {
  bool silent = false;   // --silent
  bool startup = false;  // --startup: launched by the start-up task
};

class App {
 public:
  // NewApp: migrates legacy root settings, builds the sink, the controller
  // and the binding table.
  App(std::string version, StartFlags flags);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's hooks.
  void Startup(std::shared_ptr<shell::ShellContext> ctx);
  void Shutdown();

  BindingTable& Bindings() { return table_; }
  appcore::Controller& Core() { return *core_; }
  EventSink& Events() { return sink_; }

  // Quits through the shell (running the shutdown hook); after kQuitLimit
  // the process ends anyway.
  void safeQuit();
  static constexpr std::chrono::seconds kQuitLimit{8};
  static constexpr std::chrono::seconds kShutdownLimit{5};

  // --- bound methods --------------------------------------------------------
  appcore::AppState GetAppState();
  void SyncState();
  std::string GetAppVersion();
  appcore::AppBehavior GetAppBehavior();
  Status SaveAppBehavior(appcore::AppBehavior b);
  void SaveThemePreference(bool dark);
  bool GetGpuSaver();
  Status SetGpuSaver(bool v);
  bool GetCloseConnOnSwitch();
  Status SetCloseConnOnSwitch(bool v);

  void ShowMainWindow();
  void HideMainWindow();
  void ToggleMainWindow();

  // The core and the routing switches, each with the UI's 15 s deadline.
  Status ToggleSystemProxy(bool enabled);
  Status ToggleTunMode(bool enabled);
  Status RestartCore();
  static constexpr std::chrono::seconds kToggleLimit{15};

  // The page's group data: {"mode", "groups", "activeConfig", "isOffline",
  // "activeConfigName", "activeConfigType", and "groupOrder" when the
  // profile's file reads}; never an error.
  nlohmann::json GetInitialData();
  // Selects in the running core (3 s), or only remembers the choice while
  // the core is stopped.
  Status SelectProxy(const std::string& group, const std::string& node);
  Status UpdateClashMode(const std::string& mode);
  std::string GetMainSelector();
  // Delay tests: one node (14 s), a batch in the background (returns at
  // once; the page follows it through events), one raw measurement (8 s).
  Result<int> TestProxy(const std::string& name);
  void TestAllProxies(const std::vector<std::string>& names);
  Result<int> GetProxyDelay(const std::string& name, const std::string& url);
  static constexpr std::chrono::seconds kTestProxyLimit{14};
  static constexpr std::chrono::milliseconds kProxyDelayTimeout{8000};

  // The public addresses traffic leaves under; `route` is the one the page
  // expects ("tun-route", "proxy", "direct"; empty: any).
  Result<appcore::OutboundIPResult> GetOutboundIP(bool force);
  Result<appcore::OutboundIPResult> GetOutboundIPForRoute(bool force, const std::string& route);

  // Profiles and settings (profiles.cpp). Saving an edited profile has the
  // UI's 15 s deadline; StartClash selects the profile and starts a core
  // that is not running yet.
  Status SelectLocalConfig(const std::string& id);
  Status StartClash(const std::string& id);
  Status RenameConfig(const std::string& id, const std::string& name);
  Status DeleteConfig(const std::string& id);
  Result<std::string> DoLocalImport(const std::string& path, const std::string& name);
  Status SaveConfigText(const std::string& id, const std::string& text);
  Status SaveDNSConfig(const clash::DNSConfig& c);
  Status SaveTunConfig(const clash::TunConfig& c);
  Status SaveNetworkConfig(const clash::NetworkConfig& c);
  static constexpr std::chrono::seconds kSaveConfigLimit{15};
  // Subscriptions (profiles.cpp): added by URL (with the user's request
  // headers, an Xray document converted on request) or from a domain's TXT record, refreshed one by
  // one or all in the background task "subs-update", and a URL looked at before it is added.
  Status UpdateSub(const std::string& name, const std::string& url);
  Status UpdateSubEx(const std::string& name, const std::string& url,
                     const std::map<std::string, std::string>& headers);
  // The same for a URL that serves an Xray document: stored converted.
  Status AddSubConverted(const std::string& name, const std::string& url,
                         const std::map<std::string, std::string>& headers);
  clash::SubProbe ProbeSubURL(const std::string& url,
                              const std::map<std::string, std::string>& headers);
  Result<std::string> AddSubViaDNS(const std::string& domain, const std::string& name);
  Status UpdateSingleSub(const std::string& id);
  void UpdateAllSubsAsync();

  // The live monitors (monitors.cpp).
  std::vector<logger::LogEntry> GetRecentLogs();
  std::vector<logger::LogEntry> SearchLogs(const std::string& text);
  void ClearLogs();
  void StartStreamingLogs();
  Result<appcore::ConnectionsSnapshot> GetConnections();
  void StartConnectionMonitor();
  void StopConnectionMonitor();
  void ResetTrafficTotals();

  std::map<std::string, std::string> GetSubHeaders(const std::string& id);
  std::string GetConfigFilePath(const std::string& id);

  runtimeassets::RuntimeAssetStatus GetRuntimeAssetStatus();
  std::map<std::string, runtimeassets::AssetHealth> GetComponentFileInfo();
  std::string GetCoreVersion();
  std::string GetWintunVersion();
  void CancelUpdateTask(const std::string& key);
  void RemoveUpdateTask(const std::string& key);
  void ClearUpdateCache(const std::string& key);
  // The component updates, each in the background; their progress reaches
  // the page as the task list and the update events.
  void CheckCoreUpdateAsync();
  void UpdateCoreComponentAsync();
  void InstallTunDriverAsync();
  void UpdateGeoDatabaseAsync(const std::string& key);
  void UpdateAllGeoDatabasesAsync();
  void ClearFinishedUpdateTasks();

  // The page's window operations.
  void WindowMinimise();
  void WindowToggleMaximise();
  void WindowUnmaximise();
  bool WindowIsMaximised();
  nlohmann::json WindowGetSize();
  void WindowSetSize(int width, int height);
  void WindowSetMinSize(int width, int height);
  void WindowCenter();
  void WindowSetBackgroundColour(int r, int g, int b, int a);
  void WindowSetDarkTheme(bool dark);
  Status BrowserOpenURL(const std::string& url);
  void Quit();

 private:
  void bind();
  void maintainRuntimeAssets();
  std::shared_ptr<shell::ShellContext> context();
  bool isWindowVisible();
  void setWindowVisible(bool visible);
  std::string assetVersionText(std::string_view key);

  StartFlags flags_;
  WindowEventSink sink_;
  std::unique_ptr<appcore::Controller> core_;
  BindingTable table_;

  std::mutex ctxMu_;  // guards ctx_; a leaf lock
  std::shared_ptr<shell::ShellContext> ctx_;
  std::mutex windowMu_;  // guards windowVisible_; a leaf lock
  bool windowVisible_ = false;

  // safeQuit's watchdog, ended by the destructor when the quit went well.
  std::mutex quitMu_;  // guards quitDone_ and quitTimer_
  std::condition_variable quitCv_;
  bool quitDone_ = false;
  std::thread quitTimer_;
  // The shutdown hook's DisableAll, joined by the destructor.
  std::thread shutdownWorker_;
};

}  // namespace tev::app
