// The connection monitor: while the page's connection list is open, the
// core's connections go to it as "connections-update" every second, with
// their sizes and ages formatted. GetSnapshot reads them once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "core/appcore/monitor_task.h"
#include "core/traffic/connections.h"

namespace tev::appcore {

// The payload of "connections-update" and of GetConnections.
struct ConnectionsSnapshot {
  std::vector<traffic::ConnectionVO> connections;  // in the core's order
};
void to_json(nlohmann::json& j, const ConnectionsSnapshot& s);
// The arguments of "connections-update" (`[snapshot]`) written out directly:
// the text a compact dump of them as a document gives. `reserve` is a size
// hint, such as the previous payload's.
std::string SnapshotArgsJSON(const ConnectionsSnapshot& s, std::size_t reserve = 0);

class ConnectionMonitorManager {
 public:
  static constexpr std::chrono::seconds kInterval{1};

  ConnectionMonitorManager(EventSink& events, Clock& clock) : events_(events), clock_(clock) {}
  ConnectionMonitorManager(const ConnectionMonitorManager&) = delete;
  ConnectionMonitorManager& operator=(const ConnectionMonitorManager&) = delete;

  void Start(const Context& ctx);
  void Stop() { task_.Stop(); }
  bool Running() const { return task_.Running(); }
  Result<ConnectionsSnapshot> GetSnapshot(const Context& ctx = Context::Background()) const;

 private:
  void run(const Context& ctx, std::uint64_t gen);

  EventSink& events_;
  Clock& clock_;
  MonitorTask task_;
};

}  // namespace tev::appcore
