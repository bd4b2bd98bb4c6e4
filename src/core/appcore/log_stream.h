// The core's log stream: while started, every line of the core's /logs
// stream at the chosen level goes to the log dispatcher (and from there to
// the process log and the page). It reconnects by itself until stopped;
// Start while running replaces the running stream (a new level).
#pragma once

#include <string>

#include "base/context.h"
#include "core/appcore/log_dispatcher.h"
#include "core/appcore/monitor_task.h"
#include "core/clash/controller_client.h"

namespace tev::appcore {

class LogStreamManager {
 public:
  explicit LogStreamManager(LogDispatcher& log, clash::LogStreamPacing pacing = {})
      : log_(log), pacing_(pacing) {}
  LogStreamManager(const LogStreamManager&) = delete;
  LogStreamManager& operator=(const LogStreamManager&) = delete;

  // Reads the core's log at `level` ("info" when empty).
  void Start(const Context& ctx, const std::string& level);
  void Stop() { task_.Stop(); }
  bool IsRunning() const { return task_.Running(); }

 private:
  LogDispatcher& log_;
  const clash::LogStreamPacing pacing_;
  MonitorTask task_;
};

}  // namespace tev::appcore
