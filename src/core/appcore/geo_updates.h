// GeoUpdateManager: the updates of the four geodata databases the page asks
// for. A second request for a database already being updated joins the
// running download instead of starting another; at most two downloads run
// at once, the others wait for a free slot. Each update's state is kept in
// the task store under its key; its start and end reach the page as
// "geo-update-<key>-start", "-success", "-error", "-cancelled" or "-busy",
// and the set of active keys as "geo-update-active-sync".
//
// Every update runs on a task of the manager's own; Stop() cancels the
// running downloads and joins those tasks.
//
// Lock order: mu_ (the jobs) and the slot lock are leaves, never held while
// emitting, while storing a state or while downloading.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/concurrency.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "core/appcore/behavior.h"
#include "core/appcore/update_tasks.h"

namespace tev::appcore {

// The four geodata keys, in the order an update of all runs them.
inline constexpr const char* kGeoKeys[] = {"geoip", "geosite", "mmdb", "asn"};
bool IsGeoKey(std::string_view key);
// The cancellation error, or an error whose text says it was cancelled.
bool IsGeoCancellation(const Error& err);

struct GeoResult {
  std::string Key;
  std::optional<Error> Err;
};

using GeoProgressFunc = std::function<void(std::int64_t done, std::int64_t total,
                                           std::int64_t bytesPerSecond, std::int64_t secondsLeft)>;
// Performs one geodata update.
using GeoUpdateFunc =
    std::function<Status(const Context&, const std::string& key, const GeoProgressFunc&)>;

// The first-run fetch: every geodata file of core/bin that is missing, a
// folder or empty is downloaded directly from its preference's URL (a blank
// URL skips the file); the first failure ends it ("Не удалось загрузить %s").
Status EnsureRuntimeAssets(const Context& ctx, const AppBehavior& preferences);

class GeoUpdateManager {
 public:
  GeoUpdateManager(EventSink& events, ComponentUpdateTaskStore& store, Clock& clock,
                   GeoUpdateFunc updateOne, int slots = 2);
  ~GeoUpdateManager();
  GeoUpdateManager(const GeoUpdateManager&) = delete;
  GeoUpdateManager& operator=(const GeoUpdateManager&) = delete;

  // Starts (or joins) the update of `key` in the background; an unknown key
  // fails at once with "Неизвестный тип базы: <key>".
  void UpdateOneAsync(const Context& ctx, const std::string& key);
  // Updates all four in the background ("geo-update-all-start", then
  // "geo-update-all-success" or "geo-update-all-error").
  void UpdateAllAsync(const Context& ctx);
  // Cancels the running update of `key`; nothing when there is none.
  void Cancel(const std::string& key);
  std::vector<std::string> ActiveKeys() const;
  // Returns once `key` has no job (or `ctx` ended); false when it ended.
  bool WaitIdle(const Context& ctx, const std::string& key) const;
  // Cancels every update and joins the manager's tasks. Idempotent.
  void Stop();

 private:
  // A one-slot channel for the result of a joined request.
  struct Waiter {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<GeoResult> result;
    // The result, or the end of `ctx` (as an error).
    GeoResult Wait(const Context& ctx, const std::string& key);
  };
  struct Job {
    std::vector<std::shared_ptr<Waiter>> waiters;
    CancelFunc cancel;
  };
  // A new job's context, or the waiter of a joined one.
  struct Registration {
    std::optional<Context> jobCtx;
    CancelFunc cancel;
    std::shared_ptr<Waiter> waiter;
  };

  Registration registerOrJoin(const Context& ctx, const std::string& key);
  // Runs a new job on a task of the manager's; `onEnd` gets its outcome.
  void startJob(Registration r, const std::string& key,
                std::function<void(const Status&)> onEnd = nullptr);
  Status runJob(const Context& jobCtx, const std::string& key);
  Status runKey(const Context& ctx, const std::string& key);
  void finish(const std::string& key, const GeoResult& result);
  void storeProgress(const std::string& key, std::int64_t done, std::int64_t total,
                     std::int64_t bps, std::int64_t eta);
  void endWithError(const std::string& key, const Error& err);
  void emitActive();
  Status acquireSlot(const Context& ctx);
  void releaseSlot();
  std::int64_t now() const;
  void updateAll(const Context& ctx);

  EventSink& events_;
  ComponentUpdateTaskStore& store_;
  Clock& clock_;
  GeoUpdateFunc updateOne_;

  mutable std::mutex mu_;  // guards active_ and stopped_
  mutable std::condition_variable_any jobEnded_;
  std::map<std::string, Job> active_;
  bool stopped_ = false;

  std::mutex slotMu_;  // guards freeSlots_
  std::condition_variable_any slotFreed_;
  int freeSlots_;

  TaskGroup tasks_;  // last: joined before the members above go
};

}  // namespace tev::appcore
