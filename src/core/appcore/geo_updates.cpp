/*
 * Runs background updates of the geodata keys. A request either registers a new job for its key in
 * active_ or joins the running job as a Waiter. A new job runs on tasks_ and waits for one of the
 * download slots, which are a counter guarded by slotMu_. It then calls updateOne_ with a progress
 * callback that rewrites the stored state, and finish() removes the key from active_, wakes
 * WaitIdle and hands the GeoResult to every waiter. Each state change goes to the task store and
 * out as an event, and updateAll counts the keys down through a shared GeoAllRun.
 */
#include "core/appcore/geo_updates.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/text.h"
#include "core/downloader/downloader.h"

namespace tev::appcore {

namespace {

// Only ASCII a–z are upper-cased and other bytes pass through unchanged, so "geoip" becomes
// "GEOIP" in the title.
std::string geoTitle(const std::string& key) {
  std::string upper = key;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return "Обновление " + upper;
}

// The outcome of an update of all four: the failures, once every key ended.
struct GeoAllRun {
  std::mutex mu;
  std::condition_variable cv;
  // The number of keys not yet reported. It is set before any job starts, so Wait can only see
  // zero after every key has called Done.
  int left = 0;
  std::vector<Error> errors;

  // Records a failure prefixed with its key. The call that takes left to zero wakes Wait, so each
  // key must report exactly once or Wait never returns.
  void Done(const std::string& key, const std::optional<Error>& err) {
    std::lock_guard lock(mu);
    if (err) errors.push_back(Errorf("%s: %v", key, *err));
    if (--left == 0) cv.notify_all();
  }
  std::vector<Error> Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return left == 0; });
    return errors;
  }
};

// A fresh state of `key`: its key and title, nothing else.
UpdateTaskState freshGeoState(const std::string& key) {
  UpdateTaskState s;
  s.key = key;
  s.title = geoTitle(key);
  return s;
}

// For example, ("mmdb", "success") gives "geo-update-mmdb-success".
std::string geoEvent(const std::string& key, std::string_view what) {
  return "geo-update-" + key + "-" + std::string(what);
}

}  // namespace

// Exact, case-sensitive comparison of contents, so "GeoIP" is not a key.
bool IsGeoKey(std::string_view key) {
  return std::ranges::find(kGeoKeys, key) != std::end(kGeoKeys);
}

// Besides the ErrCanceled identity, either spelling anywhere in the lower-cased text counts, so a
// wrapped error whose text mentions cancellation matches too.
bool IsGeoCancellation(const Error& err) {
  if (err.Is(ErrCanceled)) return true;
  std::string lower = ToLowerASCII(err.Text());
  return lower.find("canceled") != std::string::npos ||
         lower.find("cancelled") != std::string::npos;
}

// `slots` is how many updateOne_ calls may run at once. With 0, every job waits in acquireSlot
// until its context ends.
GeoUpdateManager::GeoUpdateManager(EventSink& events, ComponentUpdateTaskStore& store, Clock& clock,
                                   GeoUpdateFunc updateOne, int slots)
    : events_(events),
      store_(store),
      clock_(clock),
      updateOne_(std::move(updateOne)),
      freeSlots_(slots) {}

GeoUpdateManager::~GeoUpdateManager() { Stop(); }

// stopped_ is set first so registerOrJoin refuses new jobs, and each job's context is cancelled
// under mu_. tasks_.Stop() runs after the lock is released because ending jobs call finish, which
// takes mu_.
void GeoUpdateManager::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [key, job] : active_) {
      if (job.cancel) job.cancel();
    }
  }
  tasks_.Stop();
}

// WaitFor is false when ctx ends before a result arrives. The result then carries ctx's error, or
// ErrCanceled when ctx has none.
GeoResult GeoUpdateManager::Waiter::Wait(const Context& ctx, const std::string& key) {
  std::unique_lock lock(mu);
  if (ctx.WaitFor(lock, cv, [this] { return result.has_value(); })) return *result;
  return GeoResult{key, ctx.Err().value_or(ErrCanceled)};
}

// Whole seconds since the clock's epoch, with the fraction truncated.
std::int64_t GeoUpdateManager::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

// ActiveKeys takes mu_ itself, so this must not be called with mu_ held.
void GeoUpdateManager::emitActive() { events_.Emit("geo-update-active-sync", ActiveKeys()); }

// The keys come out sorted because active_ is a std::map.
std::vector<std::string> GeoUpdateManager::ActiveKeys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, job] : active_) keys.push_back(key);
  return keys;
}

// A stopped manager returns an empty Registration, with neither jobCtx nor waiter, which callers
// treat as refused. Otherwise the key is joined by appending a waiter, or a child context of ctx
// is made and its cancel is stored so Cancel and Stop can reach it. The active-keys event goes out
// after the lock is released.
GeoUpdateManager::Registration GeoUpdateManager::registerOrJoin(const Context& ctx,
                                                                const std::string& key) {
  Registration r;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return r;
    if (auto it = active_.find(key); it != active_.end()) {
      r.waiter = std::make_shared<Waiter>();
      it->second.waiters.push_back(r.waiter);
    } else {
      auto [jobCtx, cancel] = WithCancel(ctx);
      r.jobCtx = jobCtx;
      r.cancel = cancel;
      active_[key].cancel = std::move(cancel);
    }
  }
  emitActive();
  return r;
}

void GeoUpdateManager::UpdateOneAsync(const Context& ctx, const std::string& key) {
  if (!IsGeoKey(key)) {
    events_.Emit(geoEvent(key, "error"), "Неизвестный тип базы: " + key);
    return;
  }
  Registration r = registerOrJoin(ctx, key);
  // Only the first request for a key gets jobCtx. Later requests get a waiter and a "busy" event.
  if (r.jobCtx) {
    startJob(std::move(r), key);
  } else if (r.waiter) {
    events_.Emit(geoEvent(key, "busy"));
    // The request only waits with the running one; its result is not needed.
    tasks_.Go([waiter = r.waiter, ctx, key](const Context&) { (void)waiter->Wait(ctx, key); });
  }
}

// The task holds its own copy of r, so jobCtx and cancel outlive the caller. r.cancel() releases
// the child context once the job ends. When tasks_ refuses the task, finish still clears the key
// and wakes its waiters, and onEnd still gets a failure so updateAll's countdown reaches zero.
void GeoUpdateManager::startJob(Registration r, const std::string& key,
                                std::function<void(const Status&)> onEnd) {
  bool started = tasks_.Go([this, r, key, onEnd](const Context&) {
    Status st = runJob(*r.jobCtx, key);
    r.cancel();
    if (onEnd) onEnd(st);
  });
  if (!started) {
    // The manager stops: the job is registered but never runs.
    finish(key, GeoResult{key, ErrCanceled});
    r.cancel();
    if (onEnd) onEnd(Fail(ErrCanceled));
  }
}

// finish runs on both success and failure, before onEnd is called, so the key has already left
// active_. An ok Status becomes a result with no Err.
Status GeoUpdateManager::runJob(const Context& jobCtx, const std::string& key) {
  Status st = runKey(jobCtx, key);
  finish(key, GeoResult{key, st ? std::nullopt : std::optional<Error>(st.error())});
  return st;
}

// The stored state is read back so fields such as startedAt survive a repeated run, and startedAt
// is set only when it is 0. The state is stored and the start event sent before waiting for a
// slot, so a queued key already shows "running".
Status GeoUpdateManager::runKey(const Context& ctx, const std::string& key) {
  UpdateTaskState state = store_.Get(key).value_or(UpdateTaskState{});
  state.key = key;
  state.title = geoTitle(key);
  state.status = "running";
  state.stage = "downloading";
  if (state.startedAt == 0) state.startedAt = now();
  state.error.clear();
  store_.Set(key, state);
  events_.Emit(geoEvent(key, "start"));

  // The context ended while waiting (Cancel, Stop or the caller's context). A fresh state with the
  // context's error text replaces the stored one, and since no slot was taken none is released.
  if (Status slot = acquireSlot(ctx); !slot) {
    UpdateTaskState cancelled = freshGeoState(key);
    cancelled.status = "cancelled";
    cancelled.error = slot.error().Text();
    cancelled.finishedAt = now();
    store_.Set(key, std::move(cancelled));
    events_.Emit(geoEvent(key, "cancelled"));
    return slot;
  }
  // updateOne_ runs with no lock held. Each progress report rewrites the stored state through
  // storeProgress.
  Status st =
      updateOne_(ctx, key,
                 [this, key](std::int64_t done, std::int64_t total, std::int64_t bps,
                             std::int64_t eta) { storeProgress(key, done, total, bps, eta); });
  // The slot is freed before the outcome is stored, on both paths.
  releaseSlot();
  if (!st) {
    // The cancelled-or-error decision and the stored text use the sanitized error, but the caller
    // gets the raw st.
    endWithError(key, downloader::SanitizeDownloadError(st.error()));
    return st;
  }
  // A fresh state drops the byte counts, speed and startedAt of the running state; only progress
  // and finishedAt are set.
  UpdateTaskState done = freshGeoState(key);
  done.status = "success";
  done.progress = 1;
  done.finishedAt = now();
  store_.Set(key, std::move(done));
  events_.Emit(geoEvent(key, "success"));
  return {};
}

// Falls back to a fresh state when nothing is stored. Any negative total is stored as 0.
void GeoUpdateManager::storeProgress(const std::string& key, std::int64_t done, std::int64_t total,
                                     std::int64_t bps, std::int64_t eta) {
  UpdateTaskState state = store_.Get(key).value_or(freshGeoState(key));
  state.status = "running";
  state.stage = "downloading";
  state.bytesDone = done;
  state.bytesTotal = std::max<std::int64_t>(total, 0);  // the downloader's -1: unknown
  state.speedBps = bps;
  state.etaSeconds = eta;
  store_.Set(key, std::move(state));
}

// Unlike the slot-cancel path, this keeps the stored fields and only overwrites status, error and
// finishedAt. Only the error event carries the error text.
void GeoUpdateManager::endWithError(const std::string& key, const Error& err) {
  UpdateTaskState state = store_.Get(key).value_or(freshGeoState(key));
  bool cancelled = IsGeoCancellation(err);
  state.status = cancelled ? "cancelled" : "error";
  state.error = cancelled ? "Приостановлено" : err.Text();
  state.finishedAt = now();
  store_.Set(key, std::move(state));
  if (cancelled) {
    events_.Emit(geoEvent(key, "cancelled"));
  } else {
    events_.Emit(geoEvent(key, "error"), err.Text());
  }
}

// The waiters are taken and the entry erased under mu_, then notifying happens outside it. A
// second finish for the same key finds no entry and delivers nothing. Each result is set under the
// waiter's own mutex, so Waiter::Wait cannot miss it.
void GeoUpdateManager::finish(const std::string& key, const GeoResult& result) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(key); it != active_.end()) {
      waiters = std::move(it->second.waiters);
      active_.erase(it);
    }
  }
  jobEnded_.notify_all();
  emitActive();
  for (const auto& w : waiters) {
    std::lock_guard lock(w->mu);
    w->result = result;
    w->cv.notify_all();
  }
}

// True at once when the key has no job; false when ctx ends first.
bool GeoUpdateManager::WaitIdle(const Context& ctx, const std::string& key) const {
  std::unique_lock lock(mu_);
  return ctx.WaitFor(lock, jobEnded_, [&] { return !active_.contains(key); });
}

// This only cancels the job's context. The entry stays in active_ until the job's task calls
// finish.
void GeoUpdateManager::Cancel(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = active_.find(key); it != active_.end() && it->second.cancel) it->second.cancel();
}

// With 2 slots, a third job blocks here until one of the first two calls releaseSlot. When ctx
// ends first, the result is its error, or ErrCanceled when it has none.
Status GeoUpdateManager::acquireSlot(const Context& ctx) {
  std::unique_lock lock(slotMu_);
  if (!ctx.WaitFor(lock, slotFreed_, [this] { return freeSlots_ > 0; })) {
    return Fail(ctx.Err().value_or(ErrCanceled));
  }
  --freeSlots_;
  return {};
}

void GeoUpdateManager::releaseSlot() {
  {
    std::lock_guard lock(slotMu_);
    ++freeSlots_;
  }
  // One freed slot wakes one waiting job.
  slotFreed_.notify_one();
}

void GeoUpdateManager::UpdateAllAsync(const Context& ctx) {
  // Returns at once. If tasks_ refuses the task, nothing runs and no event is emitted.
  tasks_.Go([this, ctx](const Context&) { updateAll(ctx); });
}

// left is set to four before any registration. A new job reports through onEnd, where plain
// cancellation is no failure. A joined job reports its waiter's Err, cancellation included. A
// refused registration or task reports ErrCanceled, which counts as a failure here. run->Wait then
// blocks this task until all four have reported.
void GeoUpdateManager::updateAll(const Context& ctx) {
  events_.Emit("geo-update-all-start");
  auto run = std::make_shared<GeoAllRun>();
  run->left = static_cast<int>(std::size(kGeoKeys));
  for (const char* name : kGeoKeys) {
    std::string key = name;
    Registration r = registerOrJoin(ctx, key);
    if (r.jobCtx) {
      startJob(std::move(r), key, [run, key](const Status& st) {
        // A plain cancellation is the user's pause, not a failure.
        run->Done(key, st || st.error().Is(ErrCanceled) ? std::nullopt
                                                        : std::optional<Error>(st.error()));
      });
    } else if (!r.waiter || !tasks_.Go([run, waiter = r.waiter, ctx, key](const Context&) {
                 run->Done(key, waiter->Wait(ctx, key).Err);
               })) {
      run->Done(key, ErrCanceled);  // the manager stops
    }
  }
  Status joined = JoinErrors(run->Wait(), "; ");
  // Sent again once all keys have ended, after the last finish.
  emitActive();
  if (joined) {
    events_.Emit("geo-update-all-success");
  } else {
    events_.Emit("geo-update-all-error", joined.error().Text());
  }
}

}  // namespace tev::appcore
