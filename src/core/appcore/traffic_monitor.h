// The live traffic monitor: while the core runs, "traffic-data" snapshots
// with the current rates and the running totals go to the page.
//
// Two modes: "core" reads the core's own /traffic stream (all traffic), and
// "proxy" samples the connection list every 900 ms and counts only proxied
// connections. Start while running keeps the running mode until a Stop.
// The totals outlive stops and restarts; only ResetRuntimeState clears them.
// Stream errors reach the application log at most once per text per 10 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "core/appcore/log_dispatcher.h"
#include "core/appcore/monitor_task.h"
#include "core/appcore/traffic_account.h"
#include "core/traffic/stream.h"

namespace tev::appcore {

struct TrafficPacing {
  traffic::StreamPacing stream;                   // the core mode's reader
  std::chrono::milliseconds sampleInterval{900};  // the proxy mode's sampling
  std::chrono::seconds errorRepeat{10};           // one log line per text this often
};

class TrafficStreamManager {
 public:
  TrafficStreamManager(EventSink& events, Clock& clock, LogDispatcher& log,
                       TrafficPacing pacing = {});
  TrafficStreamManager(const TrafficStreamManager&) = delete;
  TrafficStreamManager& operator=(const TrafficStreamManager&) = delete;

  // Starts reading `url` (the core's "/traffic?interval=900"), or sampling
  // the connections when `proxyOnly`; nothing happens while running.
  void Start(const Context& ctx, const std::string& url, bool proxyOnly);
  // Stops and sends a zero snapshot (totals kept).
  void Stop();
  void Restart(const Context& ctx, const std::string& url, bool proxyOnly);
  // Zero totals, a fresh sampling base, and a zero snapshot.
  void ResetRuntimeState();
  bool Running() const { return task_.Running(); }
  std::string Mode() const;  // "core" or "proxy" (the last started)

 private:
  void runStream(const Context& ctx, std::uint64_t gen, const std::string& url);
  void runSampling(const Context& ctx, std::uint64_t gen);
  void sampleOnce(const Context& ctx, std::uint64_t gen);
  // The end of a run: a zero snapshot unless it was stopped meanwhile.
  void finish(std::uint64_t gen);
  void emitErrorLog(const Error& err);

  EventSink& events_;
  Clock& clock_;
  LogDispatcher& log_;
  const TrafficPacing pacing_;

  mutable std::mutex mu_;  // guards the fields below; taken before the task's own lock
  TrafficAccount account_;
  std::string mode_ = "core";
  std::string lastErrMsg_;
  WallTime lastErrAt_{};
  MonitorTask task_;  // last member: stopped before the others go
};

}  // namespace tev::appcore
