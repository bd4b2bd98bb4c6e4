// DelayTestManager's batches: one at a time, probed by a few workers, every
// result emitted as it arrives; a user's batch pushes an automatic one aside.
#include "core/appcore/delay.h"

#include <algorithm>
#include <deque>

#include "core/appcore/controller.h"

namespace tev::appcore {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBatchDone = "Тест задержки завершён";
constexpr auto kRetryProbe = 7s;
constexpr auto kRetryExtra = 2s;
constexpr int kMassTimeoutPercent = 80;

bool isManual(const DelayTestOptions& o) { return o.Source == kManualDelaySource; }

}  // namespace

// The results of a batch's workers on their way to the batch's own thread,
// in the order they arrive; closed when the last worker has finished.
struct DelayTestManager::Batch {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<DelayResult> results;
  std::size_t next = 0;  // the next target to hand out
  int workers = 0;       // still running

  // The feeder: targets in order, none once the batch has ended.
  std::optional<std::size_t> take(const Context& ctx, std::size_t total) {
    std::lock_guard lock(mu);
    if (ctx.Done() || next >= total) return std::nullopt;
    return next++;
  }
  void put(DelayResult r) {
    std::lock_guard lock(mu);
    results.push_back(std::move(r));
    cv.notify_one();
  }
  void workerDone() {
    std::lock_guard lock(mu);
    --workers;
    cv.notify_one();
  }
  std::optional<DelayResult> nextResult() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !results.empty() || workers == 0; });
    if (results.empty()) return std::nullopt;
    DelayResult r = std::move(results.front());
    results.pop_front();
    return r;
  }
};

DelayTestManager::DelayTestManager(Controller& controller, EventSink& events)
    : controller_(controller), events_(events) {}

DelayTestManager::~DelayTestManager() { Stop(); }

void DelayTestManager::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = batchCancel_;
  }
  if (cancel) cancel();
  background_.Stop();
}

void DelayTestManager::StartTestAllProxies(std::vector<std::string> names) {
  background_.Go(
      [this, names = std::move(names)](const Context& ctx) { TestAllProxies(ctx, names); });
}

void DelayTestManager::StartTestAllProxiesAuto(std::string reason) {
  background_.Go(
      [this, reason = std::move(reason)](const Context& ctx) { TestAllProxiesAuto(ctx, reason); });
}

void DelayTestManager::TestAllProxies(const Context& ctx, const std::vector<std::string>& names) {
  cancelAutoBatchAndWait(ctx, kUserBatchWaitsForAuto);
  TestAllProxiesWithOptions(ctx, names, ManualDelayOptions());
}

void DelayTestManager::TestAllProxiesAuto(const Context& ctx, std::string_view reason) {
  TestAllProxiesWithOptions(ctx, {},
                            autoDelayOptions(reason, controller_.IsAppUpdateDownloading()));
}

bool DelayTestManager::cancelAutoBatchAndWait(const Context& ctx, std::chrono::nanoseconds wait) {
  CancelFunc cancel;
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard lock(mu_);
    if (state_ == "idle" || batchSource_ == kManualDelaySource || !batchCancel_ || !batchDone_) {
      return true;
    }
    cancel = batchCancel_;
    done = batchDone_;
  }
  cancel();
  return done->Wait(ctx, wait);
}

void DelayTestManager::TestAllProxiesWithOptions(const Context& ctx,
                                                 const std::vector<std::string>& names,
                                                 DelayTestOptions options) {
  if (options.TotalTimeout < 1ns) options.TotalTimeout = 45s;
  if (options.Concurrency < 1) options.Concurrency = 10;
  auto [batchCtx, cancel] = WithTimeout(ctx, options.TotalTimeout);
  auto done = std::make_shared<DoneSignal>();
  {
    std::unique_lock lock(mu_);
    if (state_ != "idle") {
      lock.unlock();
      cancel();
      done->Close();
      if (!options.SilentUI) events_.Emit("proxy-test-finished", ErrDelayTestBusy.Text());
      return;
    }
    state_ = "running";
    batchSource_ = options.Source;
    batchCancel_ = cancel;
    batchDone_ = done;
  }
  if (!isManual(options)) controller_.SetAutoDelayRunning(true);
  std::string text = runGuarded(batchCtx, names, options);
  endBatch(options, text, cancel, done);
}

// Steps 3 and 4 of a batch: the core, the topology, the targets, the run;
// the final text for the page. The core is let go of before the batch ends.
std::string DelayTestManager::runGuarded(const Context& ctx, const std::vector<std::string>& names,
                                         const DelayTestOptions& o) {
  Result<Controller::DelayCoreLease> lease = controller_.EnsureDelayCore(ctx);
  if (!lease) return "Не удалось запустить тест задержки: " + lease.error().Text();
  Result<DelayTopology> t = buildDelayTopology(ctx);
  if (!t) return "Не удалось прочитать топологию прокси: " + t.error().Text();
  std::vector<std::string> targets = names.empty() ? allLeafNodes(*t) : normalizeTargets(*t, names);
  if (targets.empty()) return "Нет узлов, доступных для теста задержки";
  runBatch(ctx, *t, targets, o);
  return std::string(kBatchDone);
}

void DelayTestManager::endBatch(const DelayTestOptions& o, const std::string& text,
                                const CancelFunc& cancel, const std::shared_ptr<DoneSignal>& done) {
  cancel();
  {
    std::lock_guard lock(mu_);
    state_ = "idle";
    batchSource_.clear();
    batchCancel_ = nullptr;
    batchDone_.reset();
  }
  if (!o.SilentUI) events_.Emit("proxy-test-finished", text);
  if (!isManual(o)) controller_.SetAutoDelayRunning(false);
  done->Close();
}

void DelayTestManager::runBatch(const Context& ctx, const DelayTopology& t,
                                const std::vector<std::string>& targets,
                                const DelayTestOptions& o) {
  const std::string url = delayTestURL();
  // An automatic batch during an application download is thrown away as a
  // whole when nearly everything timed out, so its results wait until the
  // end. Every other batch shows each result as it comes.
  const bool streamed = isManual(o) || !controller_.IsAppUpdateDownloading();
  Collected c = collect(ctx, t, targets, o, url, streamed);
  if (!streamed && discardForDownload(o, c)) {
    controller_.LogApp("warn",
                       "Массовые таймауты теста задержки из-за активной загрузки (%d/%d), "
                       "результаты этого автотеста отброшены",
                       c.timeouts, c.results);
    return;
  }
  for (const DelayResult& r : c.held) {
    if (r.Status == "success" || !o.RetryFailed) {
      emitDelayResult(&t, r);
    } else {
      c.kept.push_back(r);
    }
  }
  if (o.RetryFailed) retryFailed(ctx, t, c.kept, url);
}

// Runs the workers and takes their results in arrival order: emitted at
// once when `streamed` (failures kept back for a retry when one follows),
// else held for runBatch.
DelayTestManager::Collected DelayTestManager::collect(const Context& ctx, const DelayTopology& t,
                                                      const std::vector<std::string>& targets,
                                                      const DelayTestOptions& o,
                                                      const std::string& url, bool streamed) {
  Batch batch;
  int workers = std::min(static_cast<int>(targets.size()), o.Concurrency);
  batch.workers = workers;
  TaskGroup group(ctx);
  for (int i = 0; i < workers; ++i) {
    group.Go([&](const Context&) {
      while (std::optional<std::size_t> at = batch.take(ctx, targets.size())) {
        const std::string& name = targets[*at];
        if (ctx.Done()) {
          batch.put(canceledDelayResult(name, ctx, ""));
          continue;
        }
        if (!o.SilentUI) events_.Emit("proxy-test-start", name);
        batch.put(testOneDuration(ctx, name, url, o.ProbeTimeout, o.ProbeExtra));
      }
      batch.workerDone();
    });
  }
  Collected c;
  while (std::optional<DelayResult> r = batch.nextResult()) {
    ++c.results;
    if (r->Status == "timeout") ++c.timeouts;
    if (!streamed) {
      c.held.push_back(std::move(*r));
    } else if (r->Status == "success" || !o.RetryFailed) {
      emitDelayResult(&t, *r);
    } else {
      c.kept.push_back(std::move(*r));
    }
  }
  group.Wait();
  return c;
}

bool DelayTestManager::discardForDownload(const DelayTestOptions& o, const Collected& c) {
  if (isManual(o) || !controller_.IsAppUpdateDownloading() || c.results == 0) return false;
  return c.timeouts * 100 / c.results >= kMassTimeoutPercent;
}

void DelayTestManager::retryFailed(const Context& ctx, const DelayTopology& t,
                                   const std::vector<DelayResult>& kept, const std::string& url) {
  for (const DelayResult& failed : kept) {
    if (ctx.Done()) return;
    DelayResult r = testOneDuration(ctx, failed.Name, url, kRetryProbe, kRetryExtra);
    if (ctx.Done()) return;
    emitDelayResult(&t, r);
  }
}

}  // namespace tev::appcore
