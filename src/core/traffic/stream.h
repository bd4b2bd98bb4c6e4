// The core's live traffic rates: a reader of the controller's "/traffic"
// stream (one {"up", "down"} object per sample, in bytes per second) that
// keeps reading, reconnecting after every end, until its Context ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tev::traffic {

struct TrafficSample {
  std::string up;    // FormatBytes of the upload rate (without "/s")
  std::string down;  // the same for download
  double upRaw = 0;  // bytes per second
  double downRaw = 0;
};

struct StreamPacing {
  // A stream that sends nothing for this long is closed and opened again.
  std::chrono::milliseconds stallLimit = std::chrono::seconds(70);
  // The pause before every new connection.
  std::chrono::milliseconds retryPause = std::chrono::seconds(2);
};

// Reads `url` (the controller's bearer secret added for the controller's
// own address) until `ctx` ends. Every sample goes to `onData`; every failure
// that `ctx` did not cause goes to `onError`, worded as "traffic stream …".
// Objects that are not a sample (no numeric up/down) are skipped.
void StreamTraffic(const Context& ctx, std::string_view url,
                   const std::function<void(const TrafficSample&)>& onData,
                   const std::function<void(const Error&)>& onError,
                   const StreamPacing& pacing = {});

}  // namespace tev::traffic
