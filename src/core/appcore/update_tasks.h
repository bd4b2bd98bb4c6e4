// The list of component update tasks the page shows: one state per task key
// ("geoip", "geosite", "mmdb", "asn", "core-update", "driver-install"), with
// its stage, bytes, speed, remaining time and error.
//
// Every change sends the whole list to the page as
// "component-update-tasks-sync". The map's lock is never held while
// emitting; a second lock, taken before it, keeps the lists in the order of
// the changes, so that the last list the page receives is the current one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/shared_mutex.h"

namespace tev::appcore {

struct UpdateTaskState {
  std::string key;
  std::string title;
  std::string status;  // "running", "success", "error" or "cancelled"
  std::string stage;   // "preparing", "downloading", "committing" or empty
  double progress = 0;
  std::int64_t bytesDone = 0;
  std::int64_t bytesTotal = 0;  // 0: the server did not say
  std::int64_t speedBps = 0;
  std::int64_t etaSeconds = -1;  // -1: no estimate
  std::string error;
  std::int64_t startedAt = 0;   // Unix seconds
  std::int64_t finishedAt = 0;  // Unix seconds; 0 while running

  bool operator==(const UpdateTaskState&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(UpdateTaskState, key, title, status, stage, progress, bytesDone,
                                   bytesTotal, speedBps, etaSeconds, error, startedAt, finishedAt)

// What a component update hands from one step to the next.
using ComponentValues = std::map<std::string, std::string>;
// Bytes done, bytes total, bytes per second, seconds left.
using ComponentProgressFunc = std::function<void(
    std::int64_t done, std::int64_t total, std::int64_t bytesPerSecond, std::int64_t secondsLeft)>;

// One component update in two phases: Prepare downloads and stages without
// touching the live files, Commit swaps them in (with the core stopped when
// StopCore), AfterSuccess announces the result.
struct ComponentUpdateOptions {
  std::string Name;          // the display title
  bool StopCore = false;     // stop a running core before the commit
  bool RestartCore = false;  // bring it back afterwards when it or a proxy mode was on
  std::function<Result<ComponentValues>(const Context&, const ComponentProgressFunc&)> Prepare;
  std::function<Result<ComponentValues>(const Context&, const ComponentValues&)> Commit;
  std::function<void(const ComponentValues&)> AfterSuccess;
};

class ComponentUpdateTaskStore {
 public:
  explicit ComponentUpdateTaskStore(EventSink& events) : events_(events) {}
  ComponentUpdateTaskStore(const ComponentUpdateTaskStore&) = delete;
  ComponentUpdateTaskStore& operator=(const ComponentUpdateTaskStore&) = delete;

  void Set(const std::string& key, UpdateTaskState state);
  std::optional<UpdateTaskState> Get(const std::string& key) const;
  std::vector<UpdateTaskState> Snapshot() const;
  // Removes every finished state ("success", "error", "cancelled"); emits
  // only when something went.
  void ClearFinished();
  // Emits only when the key had a state.
  void Remove(const std::string& key);

 private:
  void publishLocked();  // with emitMu_ held

  EventSink& events_;
  // Lock order: emitMu_ before mu_. mu_ guards tasks_ and is never held
  // while emitting.
  std::mutex emitMu_;
  mutable SharedMutex mu_;
  std::map<std::string, UpdateTaskState> tasks_;
};

}  // namespace tev::appcore
