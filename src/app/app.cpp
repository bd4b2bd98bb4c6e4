/*
 * Implements the facade that the page calls. The constructor migrates legacy settings, builds the
 * controller over the event sink and registers each page-callable method by name in the binding
 * table. The shell then calls Startup, which stores its context, repairs runtime components, loads
 * the subscription index and boots the controller. It later calls Shutdown, which stops the core
 * on a worker thread and waits a bounded time. Most bound methods forward to the controller or to
 * library functions, adding a WithTimeout deadline or a null check on the context. Quit arms a
 * watchdog that ends the process unless the destructor runs within kQuitLimit.
 */
#include "app/app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <thread>

#include "app/rules/rule_editing.h"
#include "core/appcore/legacy.h"
#include "core/clash/controller_client.h"
#include "core/clash/rules.h"
#include "core/clash/runtime_settings.h"
#include "core/clash/tun_probe.h"
#include "core/clash/warp.h"
#include "core/instance/instance.h"
#include "core/runtimeassets/datadir_info.h"
#include "core/runtimeassets/repair.h"
#include "core/sys/shell.h"
#include "core/utils/settings.h"
#include "core/utils/theme.h"

namespace tev::app {
namespace {

// Settings key read by GetGpuSaver and written by SetGpuSaver; an unset key reads as false.
constexpr const char* kGpuSaverSetting = "gpu_saver";
// Written by SetCloseConnOnSwitch, but the read side is clash::CloseConnOnSwitchEnabled rather
// than LoadSetting with this key.
constexpr const char* kCloseConnSetting = "close_conn_on_switch";

// Ends the process at once with code 0: the quit paths that must not wait
// for anything (destructors included) any more.
[[noreturn]] void exitNow() {
  // std::_Exit skips atexit handlers and need not flush stdio buffers, so pending output is
  // flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

// TEV_APP_VERSION is a compile-time string literal, so the returned view never dangles.
std::string_view AppVersion() { return TEV_APP_VERSION; }

App::App(std::string version, StartFlags flags) : flags_(flags) {
  appcore::MigrateLegacyRootSettings();
  // The controller is created only after the legacy root settings have been migrated.
  core_ = appcore::NewController(sink_, std::move(version), nullptr);
  // bind() runs last because it binds through core_.get(), which must already be set.
  bind();
}

// Setting quitDone_ under quitMu_ and notifying makes the watchdog's wait_for return true. The
// watchdog thread then returns without calling exitNow.
App::~App() {
  {
    std::lock_guard lock(quitMu_);
    quitDone_ = true;
    quitCv_.notify_all();
  }
  // The watchdog exists only if safeQuit ran; otherwise there is nothing to join.
  if (quitTimer_.joinable()) quitTimer_.join();
  // A core stop that outlived the shutdown hook's limit ends here, or the
  // quit timer ends the process first.
  if (shutdownWorker_.joinable()) shutdownWorker_.join();
  // Cleared last, after the workers that may emit through the sink have been joined.
  sink_.SetContext(nullptr);
}

// One line per bound method. The methods of the parts still to come are
// added here when they land.
void App::bind() {
  // A short alias; every registration below goes into table_.
  BindingTable& t = table_;
  // State, window and preferences.
  t.Bind("GetAppState", this, &App::GetAppState);
  t.Bind("SyncState", this, &App::SyncState);
  t.Bind("GetAppVersion", this, &App::GetAppVersion);
  t.Bind("GetAppBehavior", this, &App::GetAppBehavior);
  t.Bind("SaveAppBehavior", this, &App::SaveAppBehavior);
  t.Bind("SaveThemePreference", this, &App::SaveThemePreference);
  t.Bind("GetGpuSaver", this, &App::GetGpuSaver);
  t.Bind("SetGpuSaver", this, &App::SetGpuSaver);
  t.Bind("GetCloseConnOnSwitch", this, &App::GetCloseConnOnSwitch);
  t.Bind("SetCloseConnOnSwitch", this, &App::SetCloseConnOnSwitch);
  t.Bind("ShowMainWindow", this, &App::ShowMainWindow);
  t.Bind("HideMainWindow", this, &App::HideMainWindow);
  t.Bind("ToggleMainWindow", this, &App::ToggleMainWindow);
  t.Bind("ToggleSystemProxy", this, &App::ToggleSystemProxy);
  t.Bind("ToggleTunMode", this, &App::ToggleTunMode);
  t.Bind("RestartCore", this, &App::RestartCore);
  t.Bind("GetInitialData", this, &App::GetInitialData);
  t.Bind("SelectProxy", this, &App::SelectProxy);
  t.Bind("UpdateClashMode", this, &App::UpdateClashMode);
  t.Bind("GetMainSelector", this, &App::GetMainSelector);
  t.Bind("TestProxy", this, &App::TestProxy);
  t.Bind("TestAllProxies", this, &App::TestAllProxies);
  t.Bind("GetProxyDelay", this, &App::GetProxyDelay);
  // Bound straight to the controller with a raw pointer, valid for as long as App owns core_.
  t.Bind("GetLongConnectionSnapshot", core_.get(), &appcore::Controller::GetLongConnectionSnapshot);
  t.Bind("GetOutboundIP", this, &App::GetOutboundIP);
  t.Bind("GetOutboundIPForRoute", this, &App::GetOutboundIPForRoute);
  // The process log.
  // The live monitors: logs, connections, traffic.
  t.Bind("GetRecentLogs", this, &App::GetRecentLogs);
  t.Bind("SearchLogs", this, &App::SearchLogs);
  t.Bind("ClearLogs", this, &App::ClearLogs);
  t.Bind("StartStreamingLogs", this, &App::StartStreamingLogs);
  t.Bind("GetConnections", this, &App::GetConnections);
  t.Bind("StartConnectionMonitor", this, &App::StartConnectionMonitor);
  t.Bind("StopConnectionMonitor", this, &App::StopConnectionMonitor);
  // Free functions are bound without an object; the page calls them directly.
  t.Bind("CloseConnection", &clash::CloseConnection);
  t.Bind("CloseAllConnections", &clash::CloseAllConnections);
  t.Bind("FlushFakeIP", &clash::FlushFakeIP);
  t.Bind("ResetTrafficTotals", this, &App::ResetTrafficTotals);
  // The profile store.
  t.Bind("GetLocalConfigs", &clash::ListSubIndex);
  t.Bind("ReadConfigText", &clash::ReadConfigText);
  t.Bind("ValidateConfigText", &clash::ValidateConfigText);
  t.Bind("IsConfigEditable", &clash::IsConfigEditable);
  t.Bind("GetEditableConfigs", &clash::GetEditableConfigs);
  t.Bind("GetConfigFilePath", this, &App::GetConfigFilePath);
  t.Bind("GetSubHeaders", this, &App::GetSubHeaders);
  t.Bind("SaveSubHeaders", &clash::SaveSubHeaders);
  t.Bind("SelectLocalConfig", this, &App::SelectLocalConfig);
  t.Bind("StartClash", this, &App::StartClash);
  t.Bind("RenameConfig", this, &App::RenameConfig);
  t.Bind("DeleteConfig", this, &App::DeleteConfig);
  t.Bind("DoLocalImport", this, &App::DoLocalImport);
  t.Bind("SaveConfigText", this, &App::SaveConfigText);
  t.Bind("UpdateSub", this, &App::UpdateSub);
  t.Bind("UpdateSubEx", this, &App::UpdateSubEx);
  t.Bind("AddSubConverted", this, &App::AddSubConverted);
  t.Bind("ProbeSubURL", this, &App::ProbeSubURL);
  t.Bind("AddSubViaDNS", this, &App::AddSubViaDNS);
  t.Bind("UpdateSingleSub", this, &App::UpdateSingleSub);
  t.Bind("UpdateAllSubsAsync", this, &App::UpdateAllSubsAsync);
  // Rule editing.
  t.Bind("GetRulePageData", &GetRulePageData);
  t.Bind("GetCustomRules", &GetCustomRules);
  t.Bind("SaveCustomRules", &SaveCustomRules);
  t.Bind("AddRule", &AddRule);
  t.Bind("AddRuleFromForm", &AddRuleFromForm);
  t.Bind("DeleteRule", &DeleteRule);
  t.Bind("SaveRuleSection", &SaveRuleSection);
  t.Bind("GetRuleFormOptions", &GetRuleFormOptions);
  t.Bind("SyncRules", &SyncRules);
  // The runtime configuration's settings.
  t.Bind("GetDNSConfig", &clash::GetDNSConfig);
  t.Bind("GetTunConfig", &clash::GetTunConfig);
  t.Bind("GetNetworkConfig", &clash::GetNetworkConfig);
  t.Bind("SaveDNSConfig", this, &App::SaveDNSConfig);
  t.Bind("SaveTunConfig", this, &App::SaveTunConfig);
  t.Bind("SaveNetworkConfig", this, &App::SaveNetworkConfig);
  t.Bind("GetRouteConfig", &clash::GetRouteConfig);
  // Wrapped in an explicit std::function, so Bind receives a callable with a fixed signature
  // returning the catalog vector.
  t.Bind("GetServiceCatalog",
         std::function<std::vector<clash::ServiceDef>()>([] { return clash::ServiceCatalog(); }));
  t.Bind("GetProxyChains", &clash::GetChains);
  t.Bind("GetAppRouting", &clash::LoadAppRouting);
  t.Bind("GetSmartRoute", &clash::IsSmartRouteActive);
  t.Bind("IsSmartCore", &clash::IsSmartCoreActive);
  t.Bind("GetWarpEnabled", &clash::IsWarpEnabled);
  t.Bind("GetTunCapabilities", &clash::GetTunCapabilities);
  // Components.
  t.Bind("GetRuntimeAssetStatus", this, &App::GetRuntimeAssetStatus);
  t.Bind("GetComponentFileInfo", this, &App::GetComponentFileInfo);
  t.Bind("GetCoreVersion", this, &App::GetCoreVersion);
  t.Bind("GetWintunVersion", this, &App::GetWintunVersion);
  t.Bind("GetDataDirInfo", &runtimeassets::GetDataDirInfo);
  t.Bind("CancelUpdateTask", this, &App::CancelUpdateTask);
  t.Bind("RemoveUpdateTask", this, &App::RemoveUpdateTask);
  t.Bind("ClearUpdateCache", this, &App::ClearUpdateCache);
  t.Bind("CheckCoreUpdateAsync", this, &App::CheckCoreUpdateAsync);
  t.Bind("UpdateCoreComponentAsync", this, &App::UpdateCoreComponentAsync);
  t.Bind("InstallTunDriverAsync", this, &App::InstallTunDriverAsync);
  t.Bind("UpdateGeoDatabaseAsync", this, &App::UpdateGeoDatabaseAsync);
  t.Bind("UpdateAllGeoDatabasesAsync", this, &App::UpdateAllGeoDatabasesAsync);
  t.Bind("ClearFinishedUpdateTasks", this, &App::ClearFinishedUpdateTasks);
  // The window, as the page draws its own title bar.
  t.Bind("WindowMinimise", this, &App::WindowMinimise);
  t.Bind("WindowToggleMaximise", this, &App::WindowToggleMaximise);
  t.Bind("WindowUnmaximise", this, &App::WindowUnmaximise);
  t.Bind("WindowIsMaximised", this, &App::WindowIsMaximised);
  t.Bind("WindowGetSize", this, &App::WindowGetSize);
  t.Bind("WindowSetSize", this, &App::WindowSetSize);
  t.Bind("WindowSetMinSize", this, &App::WindowSetMinSize);
  t.Bind("WindowCenter", this, &App::WindowCenter);
  t.Bind("WindowSetBackgroundColour", this, &App::WindowSetBackgroundColour);
  t.Bind("WindowSetDarkTheme", this, &App::WindowSetDarkTheme);
  t.Bind("BrowserOpenURL", this, &App::BrowserOpenURL);
  t.Bind("Quit", this, &App::Quit);
}

// --- hooks -----------------------------------------------------------------

void App::Startup(std::shared_ptr<shell::ShellContext> ctx) {
  {
    // Stored before any other step, so window methods called during startup already find a
    // context.
    std::lock_guard lock(ctxMu_);
    ctx_ = ctx;
  }
  // The sink gets the context before maintainRuntimeAssets, so its status event can reach the
  // page.
  sink_.SetContext(ctx);
  // Runs before Bootstrap, so the controller starts after the component repair passes have
  // finished.
  maintainRuntimeAssets();
  // A failed index load is only logged; startup goes on.
  if (auto s = clash::LoadIndex(); !s) {
    core_->LogApp("error", "не удалось загрузить список подписок: %v", s.error());
  }
  if (auto s = clash::MigrateRuleStorageV2(); !s) {
    core_->LogApp("warn", "миграция правил не удалась: %v", s.error());
  }
  // Either source hides the window: with no --silent flag but silentStart saved as true, the
  // window still starts hidden.
  bool silent = flags_.silent || core_->Behavior.Get().silentStart;
  core_->Bootstrap(Context::Background(), {.IsStartupLaunch = flags_.startup, .Silent = silent});
  if (silent) {
    ctx->GetWindow().Hide();
    // The flag mirrors the window, so the first ToggleMainWindow takes the right branch.
    setWindowVisible(false);
  } else {
    ctx->GetWindow().Show();
    setWindowVisible(true);
  }
  // Pushes the state once more, after the window has been shown or hidden.
  core_->SyncState();
}

void App::maintainRuntimeAssets() {
  // Both EnsureReady passes share one background context with no deadline.
  Context bg = Context::Background();
  if (auto s = runtimeassets::MigrateLegacyAssets(); !s) {
    core_->LogApp("warn", "перенос старых компонентов не удался: %v", s.error());
  }
  runtimeassets::EnsureReadyResult core =
      runtimeassets::EnsureReady(bg, true, true, false, runtimeassets::kReasonInvalid);
  if (core.error) {
    core_->LogApp("error", "самовосстановление основных компонентов не удалось: %v", *core.error);
    for (const auto& [key, health] : core.status.assets) {
      if (!health.ready && !health.error.empty()) {
        core_->LogApp("error", "компонент недоступен: %s path=%s error=%s", key, health.path,
                      health.error);
      }
    }
  }
  runtimeassets::EnsureReadyResult data =
      runtimeassets::EnsureReady(bg, false, false, true, runtimeassets::kReasonMissingOnly);
  // A failure of the second pass is only a warning.
  if (data.error) {
    core_->LogApp("warn",
                  "самовосстановление Geo-данных не удалось, будет добито онлайн-обновлением "
                  "позже: %v",
                  *data.error);
  }
  // Both statuses are merged into one event, sent whether or not either pass failed.
  sink_.Emit("runtime-assets-status", runtimeassets::MergeStatus({core.status, data.status}));
}

// The promise is fulfilled by the worker once its three stop calls are done.
void App::Shutdown() {
  // The core, the system proxy and the traffic stream go off in the
  // background; a hung core stop must not hold the quit for more than
  // kShutdownLimit.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The worker is made only once. On a second call this promise is dropped unset, so its future
  // becomes ready at once and the wait below does not block.
  if (!shutdownWorker_.joinable()) {
    // The worker captures this and uses core_, so the destructor must join it before core_ is
    // destroyed.
    shutdownWorker_ = std::thread([this, done = std::move(done)]() mutable {
      // A restart waiting for long connections must not start the core
      // again once it is stopped here.
      core_->StopPendingDisruptiveActions();
      core_->DisableAll();
      core_->StopTrafficStream();
      done.set_value();
    });
  }
  // Waits at most kShutdownLimit (5 s). On timeout it only warns; the worker keeps running and is
  // joined in the destructor.
  if (finished.valid() && finished.wait_for(kShutdownLimit) == std::future_status::timeout) {
    core_->LogApp("warn", "таймаут остановки ядра/потока трафика, продолжаем выход");
  }
  // Events stop going to the window only after the bounded wait.
  sink_.SetContext(nullptr);
  std::lock_guard lock(ctxMu_);
  ctx_.reset();
}

// Any exception on this path ends the process at once, after it is logged.
void App::safeQuit() {
  try {
    {
      std::lock_guard lock(quitMu_);
      // Only one watchdog is started, however many times quit is requested.
      if (!quitTimer_.joinable()) {
        quitTimer_ = std::thread([this] {
          std::unique_lock wait(quitMu_);
          // The wait releases quitMu_ while it sleeps. It returns true once the destructor sets
          // quitDone_; after 8 s without that, the process is ended.
          if (quitCv_.wait_for(wait, kQuitLimit, [&] { return quitDone_; })) return;
          core_->LogApp("warn", "таймаут штатного выхода, принудительно завершаем процесс");
          exitNow();
        });
      }
    }
    // The inner scope has released quitMu_, so the destructor can take it while the shell quits.
    std::shared_ptr<shell::ShellContext> ctx = context();
    // With no context (before Startup or after Shutdown) there is no shell to quit through, so the
    // process ends at once.
    if (!ctx) exitNow();
    ctx->Quit();
  } catch (const std::exception& e) {
    core_->LogApp("error", "ошибка при выходе из программы: %v", e.what());
    exitNow();
  }
}

// Returns a copy, which keeps the context alive for the caller even if Shutdown resets ctx_
// meanwhile.
std::shared_ptr<shell::ShellContext> App::context() {
  std::lock_guard lock(ctxMu_);
  return ctx_;
}

// Reports the last recorded state, not the window's actual state. Only Startup and the show and
// hide methods set it, and WindowMinimise leaves it unchanged.
bool App::isWindowVisible() {
  std::lock_guard lock(windowMu_);
  return windowVisible_;
}

void App::setWindowVisible(bool visible) {
  std::lock_guard lock(windowMu_);
  windowVisible_ = visible;
}

// --- state and preferences -------------------------------------------------

appcore::AppState App::GetAppState() { return core_->GetAppState(); }
void App::SyncState() { core_->SyncState(); }
std::string App::GetAppVersion() { return std::string(AppVersion()); }
appcore::AppBehavior App::GetAppBehavior() { return core_->Behavior.Get(); }

// Takes the behaviour by value and moves it on to the controller.
Status App::SaveAppBehavior(appcore::AppBehavior b) { return core_->SaveAppBehavior(std::move(b)); }

void App::SaveThemePreference(bool dark) {
  // The theme is saved as "dark" or "light"; a failure is only logged.
  if (auto s = SaveGlobalTheme(dark ? "dark" : "light"); !s) {
    core_->LogApp("warn", "не удалось сохранить тему: %v", s.error());
  }
  // The state is re-synced even when saving failed.
  core_->SyncState();
}

bool App::GetGpuSaver() { return LoadSetting<bool>(kGpuSaverSetting, false); }
Status App::SetGpuSaver(bool v) { return SaveSetting(kGpuSaverSetting, v); }
bool App::GetCloseConnOnSwitch() { return clash::CloseConnOnSwitchEnabled(); }
Status App::SetCloseConnOnSwitch(bool v) { return SaveSetting(kCloseConnSetting, v); }

void App::ShowMainWindow() {
  std::shared_ptr<shell::ShellContext> ctx = context();
  if (!ctx) return;
  // If any step throws, the error is logged and the visibility flag keeps its old value.
  try {
    ctx->GetWindow().Show();
    // Always unmaximises after showing, so the window comes back at its normal size.
    ctx->GetWindow().Unmaximise();
    instance::FocusMainWindowAndFlashTwiceWin32Only();
    setWindowVisible(true);
  } catch (const std::exception& e) {
    core_->LogApp("error", "ошибка при показе главного окна: %v", e.what());
  }
}

void App::HideMainWindow() {
  std::shared_ptr<shell::ShellContext> ctx = context();
  if (!ctx) return;
  // Unlike ShowMainWindow, exceptions from Hide are not caught here.
  ctx->GetWindow().Hide();
  setWindowVisible(false);
}

void App::ToggleMainWindow() {
  // Chooses by the recorded flag, so a window the user minimised still counts as visible and gets
  // hidden.
  if (isWindowVisible()) {
    HideMainWindow();
  } else {
    ShowMainWindow();
  }
}

// --- logs ------------------------------------------------------------------

// --- profiles --------------------------------------------------------------

std::map<std::string, std::string> App::GetSubHeaders(const std::string& id) {
  // An unknown id yields an empty header map rather than an error.
  std::optional<clash::SubIndexItem> item = clash::FindSubIndexByID(id);
  return item ? item->headers : std::map<std::string, std::string>{};
}

std::string App::GetConfigFilePath(const std::string& id) {
  Result<clash::ProfilePath> p = clash::ProfilePathByID(id);
  // A failed lookup yields an empty string; the error itself is discarded.
  return p ? p->path.string() : std::string();
}

// --- the core and routing ---------------------------------------------------

Status App::ToggleSystemProxy(bool enabled) {
  // kToggleLimit gives the controller 15 s; cancel() releases the deadline as soon as the call
  // returns.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kToggleLimit);
  Status st = core_->ToggleSystemProxy(ctx, enabled);
  cancel();
  return st;
}

Status App::ToggleTunMode(bool enabled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kToggleLimit);
  Status st = core_->ToggleTunMode(ctx, enabled);
  cancel();
  return st;
}

// The restart is tagged with the reason "manual".
Status App::RestartCore() { return core_->RestartCoreWithReason(Context::Background(), "manual"); }

// --- delay tests -------------------------------------------------------------

Result<int> App::TestProxy(const std::string& name) {
  // A single node test gets 14 s in total.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTestProxyLimit);
  Result<int> delay = core_->Delay.TestProxy(ctx, name);
  cancel();
  return delay;
}

Result<appcore::OutboundIPResult> App::GetOutboundIP(bool force) {
  return core_->GetOutboundIP(force);
}

Result<appcore::OutboundIPResult> App::GetOutboundIPForRoute(bool force, const std::string& route) {
  return core_->GetOutboundIPForRoute(force, route);
}

void App::TestAllProxies(const std::vector<std::string>& names) {
  // Returns at once; the batch runs in the controller's background.
  core_->Delay.StartTestAllProxies(names);
}

// The core is given 8 s; our side waits one more for its answer.
Result<int> App::GetProxyDelay(const std::string& name, const std::string& url) {
  // kProxyDelayTimeout is 8000 ms, so our context allows 9000 ms while the core is told 8000. The
  // core's own timeout therefore fires before ours.
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), kProxyDelayTimeout + std::chrono::seconds(1));
  Result<int> delay =
      clash::GetProxyDelay(ctx, name, url, static_cast<int>(kProxyDelayTimeout.count()));
  cancel();
  return delay;
}

// --- components ------------------------------------------------------------

runtimeassets::RuntimeAssetStatus App::GetRuntimeAssetStatus() {
  return runtimeassets::GetStatus(Context::Background());
}

std::map<std::string, runtimeassets::AssetHealth> App::GetComponentFileInfo() {
  // Fetches the full status, then keeps only the six listed keys. A key the status lacks is left
  // out rather than filled with a default.
  runtimeassets::RuntimeAssetStatus status = GetRuntimeAssetStatus();
  std::map<std::string, runtimeassets::AssetHealth> out;
  for (const char* key : {"core", "wintun", "geoip", "geosite", "mmdb", "asn"}) {
    if (auto it = status.assets.find(key); it != status.assets.end()) out[key] = it->second;
  }
  return out;
}

std::string App::assetVersionText(std::string_view key) {
  // Each call reads the whole status anew; nothing is cached between GetCoreVersion and
  // GetWintunVersion.
  runtimeassets::RuntimeAssetStatus status = GetRuntimeAssetStatus();
  auto it = status.assets.find(std::string(key));
  // A missing asset and one that is not ready give the same "not installed" text.
  if (it == status.assets.end() || !it->second.ready) return "не установлено";
  // A ready asset with an empty version gets the third text instead.
  if (!it->second.version.empty()) return it->second.version;
  return "установлено, версия неизвестна";
}

std::string App::GetCoreVersion() { return assetVersionText("core"); }
std::string App::GetWintunVersion() { return assetVersionText("wintun"); }
void App::CancelUpdateTask(const std::string& key) { core_->CancelUpdateTask(key); }
void App::RemoveUpdateTask(const std::string& key) { core_->RemoveUpdateTask(key); }
void App::CheckCoreUpdateAsync() { core_->CheckCoreUpdateAsync(Context::Background()); }
void App::UpdateCoreComponentAsync() { core_->UpdateCoreComponentAsync(Context::Background()); }
void App::InstallTunDriverAsync() { core_->InstallTunDriverAsync(Context::Background()); }
void App::UpdateGeoDatabaseAsync(const std::string& key) {
  core_->UpdateGeoDatabaseAsync(Context::Background(), key);
}
void App::UpdateAllGeoDatabasesAsync() { core_->UpdateAllGeoDatabasesAsync(Context::Background()); }
void App::ClearFinishedUpdateTasks() { core_->ClearFinishedUpdateTasks(); }
void App::ClearUpdateCache(const std::string& key) { core_->ClearUpdateCache(key); }

// --- window operations -------------------------------------------------------

void App::WindowMinimise() {
  // Each window operation silently does nothing while there is no shell context.
  if (auto ctx = context()) ctx->GetWindow().Minimise();
}
void App::WindowToggleMaximise() {
  if (auto ctx = context()) ctx->GetWindow().ToggleMaximise();
}
void App::WindowUnmaximise() {
  if (auto ctx = context()) ctx->GetWindow().Unmaximise();
}
bool App::WindowIsMaximised() {
  auto ctx = context();
  // Reports false when there is no context.
  return ctx && ctx->GetWindow().IsMaximised();
}
nlohmann::json App::WindowGetSize() {
  shell::Size size;
  // Without a context, the default-constructed Size is returned.
  if (auto ctx = context()) size = ctx->GetWindow().GetSize();
  return {{"width", size.width}, {"height", size.height}};
}
void App::WindowSetSize(int width, int height) {
  if (auto ctx = context()) ctx->GetWindow().SetSize({width, height});
}
void App::WindowSetMinSize(int width, int height) {
  if (auto ctx = context()) ctx->GetWindow().SetMinSize({width, height});
}
void App::WindowCenter() {
  if (auto ctx = context()) ctx->GetWindow().Centre();
}
void App::WindowSetBackgroundColour(int r, int g, int b, int a) {
  // Each channel is clamped to 0..255 before narrowing: 300 becomes 255 and -5 becomes 0.
  auto channel = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  if (auto ctx = context()) {
    ctx->GetWindow().SetBackgroundColour({channel(r), channel(g), channel(b), channel(a)});
  }
}
void App::WindowSetDarkTheme(bool dark) {
  if (auto ctx = context()) ctx->GetWindow().SetDarkTheme(dark);
}

Status App::BrowserOpenURL(const std::string& url) {
  // The page may open web addresses, never files or programs.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return Fail(Errorf("refusing to open %q: only http and https addresses", url));
  }
  // The URL is handed over as a filesystem path to the system's open call.
  return sys::ShellOpen(std::filesystem::path(url));
}

// Quit from the page takes the same watchdog path as any other quit.
void App::Quit() { safeQuit(); }

}  // namespace tev::app
