// The group-state monitor: while the core runs, every 2 s, the current
// choice of every proxy group goes to the page as "proxy-state-sync", only
// when something changed since the last list sent. SyncOnce sends the list
// at once (after the user picked a node).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "core/appcore/monitor_task.h"

namespace tev::appcore {

struct ProxyGroupState {
  std::string name;
  std::string type;
  std::string now;

  bool operator==(const ProxyGroupState&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ProxyGroupState, name, type, now)

// The groups of the core's "/proxies" map (`groups`): Selector, URLTest,
// Fallback and LoadBalance entries other than GLOBAL, DIRECT and REJECT,
// sorted by name.
Result<std::vector<ProxyGroupState>> GroupStatesOf(const nlohmann::json& groups);

class ProxyStateMonitor {
 public:
  static constexpr std::chrono::seconds kInterval{2};

  // `coreRunning` tells whether the core process runs; ticks skip otherwise.
  ProxyStateMonitor(EventSink& events, Clock& clock, std::function<bool()> coreRunning);
  ProxyStateMonitor(const ProxyStateMonitor&) = delete;
  ProxyStateMonitor& operator=(const ProxyStateMonitor&) = delete;

  void Start(const Context& ctx);
  void Stop();
  bool Running() const { return task_.Running(); }
  // Reads the groups and emits them now, whether or not they changed.
  void SyncOnce(const Context& ctx);

 private:
  void run(const Context& ctx, std::uint64_t gen);
  Result<std::string> readList(const Context& ctx, std::vector<ProxyGroupState>& list);

  EventSink& events_;
  Clock& clock_;
  std::function<bool()> coreRunning_;
  std::mutex mu_;         // guards lastSent_; a leaf lock
  std::string lastSent_;  // the JSON text of the last list emitted
  MonitorTask task_;      // last member: stopped before the others go
};

}  // namespace tev::appcore
