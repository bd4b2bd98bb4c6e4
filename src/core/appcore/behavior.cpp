/*
 * Keeps the preferences in a cache behind a reader/writer lock and writes them to the "behavior"
 * setting. Each write takes saveMu_ first, updates the cache under mu_ and saves after releasing
 * it, so readers never wait on file I/O.
 */
#include "core/appcore/behavior.h"

#include "core/appcore/legacy.h"
#include "core/utils/paths.h"
#include "core/utils/settings.h"

namespace tev::appcore {

void NormalizeBehavior(AppBehavior& b) {
  const AppBehavior d;
  auto orDefault = [](std::string& v, const std::string& def) {
    if (v.empty()) v = def;
  };
  orDefault(b.delayRetentionTime, d.delayRetentionTime);
  orDefault(b.logLevel, d.logLevel);
  orDefault(b.appLogLevel, d.appLogLevel);
  orDefault(b.activeMode, d.activeMode);
  orDefault(b.subUA, d.subUA);
  orDefault(b.updateMethod, d.updateMethod);
  orDefault(b.geoIpLink, d.geoIpLink);
  orDefault(b.geoSiteLink, d.geoSiteLink);
  orDefault(b.mmdbLink, d.mmdbLink);
  orDefault(b.asnLink, d.asnLink);
  if (b.updateInterval < 1) b.updateInterval = 1;
  // An interval below 1 is replaced only while tests are on; with them off a zero or negative
  // value is kept.
  if (b.autoDelayTest && b.autoDelayTestInterval < 1) b.autoDelayTestInterval = 60;
  if (b.longConnectionMinSeconds < 1) b.longConnectionMinSeconds = 60;
}

void BehaviorStore::Open() {
  (void)MoveLegacySettingsFile(DataDir(), "behavior.json", "user_behavior.json");
  Load();
}

void BehaviorStore::Load() {
  AppBehavior b = LoadSetting("behavior", AppBehavior{});
  NormalizeBehavior(b);
  std::unique_lock lock(mu_);
  cached_ = std::move(b);
}

AppBehavior BehaviorStore::Get() const {
  std::shared_lock lock(mu_);
  return cached_;
}

Status BehaviorStore::SetAndSave(AppBehavior b) {
  NormalizeBehavior(b);
  return save(b);
}

Status BehaviorStore::SetActiveConfig(const std::string& id) {
  std::lock_guard saving(saveMu_);
  AppBehavior b;
  {
    std::unique_lock lock(mu_);
    cached_.activeConfig = id;
    b = cached_;
  }
  // Saved without NormalizeBehavior, since the cached record was normalised when it was loaded or
  // set.
  return SaveSetting("behavior", b);
}

Status BehaviorStore::save(const AppBehavior& b) {
  std::lock_guard saving(saveMu_);
  {
    std::unique_lock lock(mu_);
    cached_ = b;
  }
  return SaveSetting("behavior", b);
}

}  // namespace tev::appcore
