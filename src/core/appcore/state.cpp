/*
 * Holds the desired state, loaded from its setting and cached behind a shared mutex, and the
 * in-memory runtime state. SetAndSave updates the cache, then writes the setting.
 */
#include "core/appcore/state.h"

#include "core/utils/settings.h"

namespace tev::appcore {

// Whole seconds since the clock's epoch.
std::int64_t DesiredStateStore::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

void DesiredStateStore::Load() {
  DesiredState defaults;
  // A missing setting loads as defaults stamped with the current time.
  defaults.updatedAt = now();
  DesiredState d = LoadSetting(kDesiredStateSetting, defaults);
  std::unique_lock lock(mu_);
  cached_ = std::move(d);
}

DesiredState DesiredStateStore::Get() const {
  std::shared_lock lock(mu_);
  return cached_;
}

Status DesiredStateStore::SetAndSave(bool coreRunning, bool systemProxy, bool tun,
                                     const std::string& activeConfig, const std::string& mode) {
  // Held across both the cache update and the write, so concurrent saves reach disk in the order
  // they reached the cache.
  std::lock_guard saving(saveMu_);
  DesiredState d{coreRunning, systemProxy, tun, activeConfig, mode, now()};
  {
    std::unique_lock lock(mu_);
    cached_ = d;
  }
  return SaveSetting(kDesiredStateSetting, d);
}

CoreRuntimeState RuntimeStateStore::Get() const {
  std::shared_lock lock(mu_);
  return state_;
}

void RuntimeStateStore::Set(CoreRuntimeState state) {
  std::unique_lock lock(mu_);
  state_ = std::move(state);
}

void RuntimeStateStore::Clear() {
  std::unique_lock lock(mu_);
  state_ = CoreRuntimeState{};
}

}  // namespace tev::appcore
