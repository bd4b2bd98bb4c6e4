/*
 * Runs one monitoring task at a time and forwards its snapshots as "traffic-data" events. Each run
 * has a generation from MonitorTask, and every callback checks task_.Current(gen) under mu_ before
 * touching the account. A run that was stopped or replaced therefore neither adds to the totals
 * nor emits. Events and log lines are sent after mu_ is released. Stop, ResetRuntimeState and the
 * end of a current run each send a zero-rate snapshot that keeps the totals.
 */
#include "core/appcore/traffic_monitor.h"

#include <optional>

#include "core/traffic/connections.h"

namespace tev::appcore {

TrafficStreamManager::TrafficStreamManager(EventSink& events, Clock& clock, LogDispatcher& log,
                                           TrafficPacing pacing)
    : events_(events), clock_(clock), log_(log), pacing_(pacing) {}

void TrafficStreamManager::Start(const Context& ctx, const std::string& url, bool proxyOnly) {
  // A second Start while running is ignored and keeps the current mode; Restart is the way to
  // switch mode or URL.
  if (task_.Running()) return;
  {
    std::lock_guard lock(mu_);
    account_.Begin(clock_.Now());
    mode_ = proxyOnly ? "proxy" : "core";
  }
  if (proxyOnly) {
    task_.Start(ctx, [this](const Context& c, std::uint64_t gen) { runSampling(c, gen); });
  } else {
    // url is captured by copy, because the task can outlive the caller's reference.
    task_.Start(ctx, [this, url](const Context& c, std::uint64_t gen) { runStream(c, gen, url); });
  }
}

void TrafficStreamManager::Stop() {
  task_.Stop();
  TrafficSnapshot zero;
  {
    std::lock_guard lock(mu_);
    zero = account_.Zero();
  }
  events_.Emit("traffic-data", zero);
}

void TrafficStreamManager::Restart(const Context& ctx, const std::string& url, bool proxyOnly) {
  Stop();
  Start(ctx, url, proxyOnly);
}

void TrafficStreamManager::ResetRuntimeState() {
  TrafficSnapshot zero;
  {
    std::lock_guard lock(mu_);
    account_.Reset(clock_.Now());
    zero = account_.Zero();
  }
  events_.Emit("traffic-data", zero);
}

std::string TrafficStreamManager::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void TrafficStreamManager::runStream(const Context& ctx, std::uint64_t gen,
                                     const std::string& url) {
  traffic::StreamTraffic(
      ctx, url,
      [&](const traffic::TrafficSample& s) {
        // The snapshot is built under mu_ and emitted after the lock is gone, so the event sink
        // never runs under it.
        std::optional<TrafficSnapshot> snap;
        {
          std::lock_guard lock(mu_);
          if (task_.Current(gen)) {
            snap = account_.AddRates(s.up, s.down, s.upRaw, s.downRaw, clock_.Now());
          }
        }
        if (snap) events_.Emit("traffic-data", *snap);
      },
      [&](const Error& err) {
        if (task_.Current(gen)) emitErrorLog(err);
      },
      pacing_.stream);
  // However the stream ends, finish sends a zero snapshot if this run is still the current one.
  finish(gen);
}

void TrafficStreamManager::runSampling(const Context& ctx, std::uint64_t gen) {
  while (clock_.Sleep(pacing_.sampleInterval, ctx)) sampleOnce(ctx, gen);
  finish(gen);
}

void TrafficStreamManager::sampleOnce(const Context& ctx, std::uint64_t gen) {
  Result<std::vector<traffic::RawConnection>> list = traffic::FetchConnections(ctx);
  if (!list) {
    // Failures caused by cancellation, and failures of a replaced run, are not logged.
    if (!ctx.Done() && task_.Current(gen)) emitErrorLog(list.error());
    return;
  }
  std::optional<TrafficSnapshot> snap;
  {
    std::lock_guard lock(mu_);
    if (task_.Current(gen)) snap = account_.AddConnections(*list, clock_.Now());
  }
  if (snap) events_.Emit("traffic-data", *snap);
}

void TrafficStreamManager::finish(std::uint64_t gen) {
  std::optional<TrafficSnapshot> zero;
  {
    std::lock_guard lock(mu_);
    if (task_.Current(gen)) zero = account_.Zero();
  }
  if (zero) events_.Emit("traffic-data", *zero);
}

void TrafficStreamManager::emitErrorLog(const Error& err) {
  const std::string& text = err.Text();
  {
    std::lock_guard lock(mu_);
    WallTime now = clock_.Now();
    // The same text within errorRepeat is dropped, while a new text logs at once and restarts the
    // window. With 10 s, one error seen at 0, 4 and 11 s is logged at 0 and 11.
    if (text == lastErrMsg_ && now - lastErrAt_ < pacing_.errorRepeat) return;
    lastErrMsg_ = text;
    lastErrAt_ = now;
  }
  log_.AddApp({"error", "app", "Traffic stream error: " + text, ""});
}

}  // namespace tev::appcore
