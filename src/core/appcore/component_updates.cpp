// The controller's side of the component updates: the download route every
// controller download shares, the geodata updates the page asks for, the
// first-run fetch of missing geodata, and the cancel, removal and cleanup
// of update tasks.
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/appcore/controller.h"
#include "core/clash/core_process.h"
#include "core/clash/runtime_config.h"
#include "core/components/components.h"
#include "core/runtimeassets/runtimeassets.h"
#include "core/utils/paths.h"

namespace tev::appcore {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kRuntimeGeoMaxBytes = 209715200;  // 200 MiB
constexpr auto kRemoveWait = std::chrono::seconds(10);

// The preference that holds the download URL of a geodata key; nullptr for
// any other key.
const std::string* geoLinkOf(const AppBehavior& b, std::string_view key) {
  if (key == "geoip") return &b.geoIpLink;
  if (key == "geosite") return &b.geoSiteLink;
  if (key == "mmdb") return &b.mmdbLink;
  if (key == "asn") return &b.asnLink;
  return nullptr;
}

// A file that is missing, a folder or empty.
bool geoFileAbsent(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return true;
  return fs::file_size(path, ec) == 0 || ec;
}

}  // namespace

Status EnsureRuntimeAssets(const Context& ctx, const AppBehavior& preferences) {
  for (const char* key : kGeoKeys) {
    Result<fs::path> path = components::GeoDBPath(key);
    if (!path) return Fail(path.error());
    std::string url(TrimSpace(*geoLinkOf(preferences, key)));
    if (url.empty() || !geoFileAbsent(*path)) continue;
    downloader::Options o;
    o.URLs = {url};
    o.DestPath = PathToUtf8(*path);
    o.UserAgent = "Tevrolan-EnvUpdater";
    o.MaxBytes = kRuntimeGeoMaxBytes;
    o.AttemptsPerEndpoint = 3;
    o.Strategy = [] { return downloader::DownloadStrategy{}; };
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (Status st = downloader::DownloadLargeAssetAtomic(ctx, o); !st) {
      return Fail(Errorf("Не удалось загрузить %s: %w", PathToUtf8(path->filename()), st.error()));
    }
  }
  return {};
}

downloader::DownloadStrategy Controller::getDynamicStrategy() const {
  downloader::DownloadStrategy s;
  if (core_.IsRunning()) s.ProxyURL = Sprintf("http://127.0.0.1:%d", clash::GetProxyPort());
  std::shared_lock lock(mu_);
  s.PreferProxy = sysProxyActive_ || tunActive_;
  return s;
}

Status Controller::updateGeoDatabase(const Context& ctx, const std::string& key,
                                     const GeoProgressFunc& onProgress) {
  AppBehavior b = Behavior.Get();
  const std::string* link = geoLinkOf(b, key);
  if (!link) return Fail(Errorf("unknown geo key: %s", key));
  std::string url(TrimSpace(*link));
  if (url.empty()) return Fail("Ссылка для загрузки не настроена");
  return components::UpdateGeoDB(ctx, key, url, getDynamicStrategy(), onProgress);
}

void Controller::UpdateGeoDatabaseAsync(const Context& ctx, const std::string& key) {
  GeoUpdates.UpdateOneAsync(ctx, key);
}

void Controller::UpdateAllGeoDatabasesAsync(const Context& ctx) { GeoUpdates.UpdateAllAsync(ctx); }

void Controller::CancelUpdateTask(const std::string& key) {
  if (IsGeoKey(key)) {
    GeoUpdates.Cancel(key);
  } else {
    Tasks.Cancel(key);
  }
}

void Controller::ClearUpdateCache(const std::string& key) {
  fs::path bin = DataDir() / "core" / "bin";
  fs::path target;
  if (key == "core-update") {
    target = bin / "clash.update.zip";
  } else if (key == "driver-install") {
    target = bin / "wintun.dll.zip";
  } else if (Result<fs::path> geo = components::GeoDBPath(key); geo && IsGeoKey(key)) {
    target = *geo;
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
  if (IsGeoKey(key)) {
    // The cancelled download writes its last state and its partial file as
    // it ends; both go only after that.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kRemoveWait);
    if (!GeoUpdates.WaitIdle(ctx, key)) logWarn("Загрузка %s не остановилась вовремя", key);
    cancel();
  }
  ClearUpdateCache(key);
  UpdateTasks.Remove(key);
}

void Controller::ClearFinishedUpdateTasks() { UpdateTasks.ClearFinished(); }

}  // namespace tev::appcore
