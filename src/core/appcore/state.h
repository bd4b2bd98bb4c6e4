// What the user wants running (DesiredState, persisted), what runs
// (CoreRuntimeState, in memory), and their stores.
//
// The desired state is the setting "user_desired_state", so its files carry
// the "user_" prefix twice: Settings/user_user_desired_state.json.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/shared_mutex.h"

namespace tev::appcore {

inline constexpr const char* kDesiredStateSetting = "user_desired_state";

struct DesiredState {
  bool coreRunning = false;
  bool systemProxy = false;
  bool tun = false;
  std::string activeConfig;  // empty: the preferences' activeConfig
  std::string mode = "rule";
  std::int64_t updatedAt = 0;  // Unix seconds of the last save

  bool operator==(const DesiredState&) const = default;
  // The core, the proxy or TUN is wanted.
  bool WantsAnything() const { return coreRunning || systemProxy || tun; }
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DesiredState, coreRunning, systemProxy, tun, activeConfig, mode,
                                   updatedAt)

class DesiredStateStore {
 public:
  explicit DesiredStateStore(Clock& clock = SystemClock()) : clock_(clock) {}
  DesiredStateStore(const DesiredStateStore&) = delete;
  DesiredStateStore& operator=(const DesiredStateStore&) = delete;

  void Load();
  DesiredState Get() const;
  // Caches the values with updatedAt = now, then saves them; the cache keeps
  // the new value even when the save fails.
  Status SetAndSave(bool coreRunning, bool systemProxy, bool tun, const std::string& activeConfig,
                    const std::string& mode);

 private:
  std::int64_t now() const;

  Clock& clock_;
  // Lock order: saveMu_ before mu_; see BehaviorStore.
  std::mutex saveMu_;
  mutable SharedMutex mu_;
  DesiredState cached_;
};

struct CoreRuntimeState {
  bool running = false;
  int pid = 0;
  std::string owner;    // "helper" (started by the helper service for TUN) or "direct"
  std::string purpose;  // "user" for the user's core
  bool tun = false;
  bool systemProxy = false;  // the proxy flag when the core started
  std::string activeConfig;
  std::string mode;
  WallTime startedAt{};

  bool operator==(const CoreRuntimeState&) const = default;
};

class RuntimeStateStore {
 public:
  CoreRuntimeState Get() const;
  void Set(CoreRuntimeState state);
  void Clear();

 private:
  mutable SharedMutex mu_;  // a leaf lock
  CoreRuntimeState state_;
};

}  // namespace tev::appcore
