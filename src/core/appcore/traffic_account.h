// The running traffic totals and the page's traffic snapshot.
//
// Two ways to count: from the core's own rates (each sample adds rate ×
// seconds since the previous one), or, when only proxied traffic should
// count, from the growth of the byte counters of the proxied connections
// between two samples. A gap of 10 s or more (sleep, a debugger) adds
// nothing. Not thread-safe: its owner locks around it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/traffic/connections.h"

namespace tev::appcore {

// The payload of "traffic-data".
struct TrafficSnapshot {
  std::string up;  // the upload rate, "1.50 KB/s"
  std::string down;
  double upRaw = 0;  // bytes per second
  double downRaw = 0;
  std::string uploadTotal;  // FormatBytes of the total
  std::string downloadTotal;
  std::int64_t uploadTotalRaw = 0;
  std::int64_t downloadTotalRaw = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TrafficSnapshot, up, down, upRaw, downRaw, uploadTotal,
                                   downloadTotal, uploadTotalRaw, downloadTotalRaw)

class TrafficAccount {
 public:
  // A new counting run (the monitor started): the next sample measures from
  // `now`, and no connection has a previous count.
  void Begin(WallTime now);
  // Zero totals, then as Begin.
  void Reset(WallTime now);

  // One sample of the core's rates (bytes per second), already formatted
  // by the stream reader.
  TrafficSnapshot AddRates(const std::string& up, const std::string& down, double upRaw,
                           double downRaw, WallTime now);
  // One sample of the connection list: the growth of each proxied
  // connection seen in the previous sample counts; new ones count from the
  // next sample on, and counters that went down count nothing.
  TrafficSnapshot AddConnections(const std::vector<traffic::RawConnection>& list, WallTime now);

  // The rates at zero, the totals as they are.
  TrafficSnapshot Zero() const;

 private:
  // Seconds since the previous sample, the totals moved on when the gap is
  // plausible, the sample time recorded.
  void addTotals(double seconds, std::int64_t up, std::int64_t down, WallTime now);
  TrafficSnapshot snapshot(std::string up, std::string down, double upRaw, double downRaw) const;

  std::int64_t uploadTotal_ = 0;
  std::int64_t downloadTotal_ = 0;
  WallTime lastTick_{};
  // Connection id -> its upload and download counters at the previous sample.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> prevConnTraffic_;
};

}  // namespace tev::appcore
