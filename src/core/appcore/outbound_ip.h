// The public addresses under which the user's traffic leaves: through the
// core's local proxy while the system proxy or TUN mode is on and the core
// answers, otherwise directly.
//
// Each address family asks its list of public address-echo endpoints, one
// after another 80 ms apart without waiting for the earlier ones, and takes
// the first valid answer. A result is kept for 10 s per routing situation
// (the cache key), and callers asking for the same key while a detection
// runs share it. The cache and the merging belong to one detector; the
// controller owns the program's one detector.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/concurrency.h"
#include "base/error.h"

namespace tev::appcore {

// What the page is told. `preferred` is `ipv6` when found, else `ipv4`;
// `mode` the route used ("tun-route", "proxy", "direct"); the sources are
// endpoint URLs without their scheme; `complete` is false only for the
// answer to a page that expected another route.
struct OutboundIPResult {
  std::string preferred;
  std::string ipv4;
  std::string ipv6;
  std::string mode;
  std::string source;
  std::string source4;
  std::string source6;
  std::string message;
  std::string message4;
  std::string message6;
  bool complete = false;

  bool operator==(const OutboundIPResult&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(OutboundIPResult, preferred, ipv4, ipv6, mode, source, source4,
                                   source6, message, message4, message6, complete)

// The echo endpoints, each list in order of preference.
struct OutboundIPEndpoints {
  std::vector<std::string> proxyV6;
  std::vector<std::string> proxyV4;
  std::vector<std::string> directV6;
  std::vector<std::string> directV4;
};

// Public services that answer a GET with the caller's address as plain
// text.
OutboundIPEndpoints DefaultOutboundIPEndpoints();

// The default lists, unless the environment replaces a family's:
// TEV_IP_ECHO_V4 and TEV_IP_ECHO_V6, each a comma-separated list of URLs
// used for both routes (for local test servers).
OutboundIPEndpoints OutboundIPEndpointsFromEnvironment();

// The part of the application's state the route depends on.
struct OutboundRouteInputs {
  bool actualTun = false;
  bool actualSystemProxy = false;
  bool isRunning = false;
  std::string activeConfig;
};

// "tun-route" with TUN on, else "proxy" with the system proxy on, else
// "direct"; both need a running core, else "direct".
std::string OutboundRoute(const OutboundRouteInputs& in);
// The route and every input it was made from, so that a cached result
// never outlives the situation it was measured in.
std::string OutboundIPCacheKey(const OutboundRouteInputs& in);

// How an echo's answer is judged: the trimmed text must be an address of
// the family asked for ("tcp4" or "tcp6"); an IPv4-mapped IPv6 address
// counts as IPv4. The address, or the error text.
Result<std::string> CheckEchoedAddress(std::string_view body, std::string_view network);

struct OutboundIPOptions {
  Clock* clock = nullptr;  // the cache's time; nullptr: SystemClock()
  // One request, its connection included; also the most a detection waits
  // for the two families.
  std::chrono::milliseconds requestTimeout{3500};
  // Everything a detection started ends by then.
  std::chrono::milliseconds detectionLimit{5000};
  std::chrono::milliseconds launchGap{80};
  std::chrono::milliseconds portCheckTimeout{500};
  std::chrono::milliseconds cacheFor{10000};
};

class OutboundIPDetector {
 public:
  using StateSource = std::function<OutboundRouteInputs()>;
  using PortSource = std::function<int()>;
  // Receives the application log's error line when nothing answered.
  using ErrorLog = std::function<void(const std::string&)>;

  OutboundIPDetector(OutboundIPEndpoints endpoints, StateSource state, PortSource proxyPort,
                     ErrorLog logError, OutboundIPOptions options = {});
  // Ends the requests still running and waits for them.
  ~OutboundIPDetector();
  OutboundIPDetector(const OutboundIPDetector&) = delete;
  OutboundIPDetector& operator=(const OutboundIPDetector&) = delete;

  // The cached result for the current situation, unless `force` or none
  // with an address is there; else a detection (shared with callers of the
  // same situation that are waiting for one already).
  Result<OutboundIPResult> GetOutboundIP(bool force);
  // With an `expectedRoute` that is not the current one, an incomplete
  // answer at once that says so, without any request.
  Result<OutboundIPResult> GetOutboundIPForRoute(bool force, std::string_view expectedRoute);

 private:
  struct Found;
  OutboundIPResult detect(const OutboundRouteInputs& in);
  bool proxyAnswers(int port) const;
  Found detectFamily(const Context& ctx, const std::vector<std::string>& list,
                     std::string_view network, bool viaProxy, int proxyPort);
  Result<std::string> fetch(const Context& ctx, const std::string& url, std::string_view network,
                            bool viaProxy, int proxyPort) const;

  const OutboundIPEndpoints endpoints_;
  const StateSource state_;
  const PortSource proxyPort_;
  const ErrorLog logError_;
  const OutboundIPOptions options_;
  Clock& clock_;

  struct Cached {
    OutboundIPResult result;
    WallTime expires;
  };
  std::mutex cacheMu_;  // guards cache_; nothing else is locked under it
  std::map<std::string, Cached> cache_;
  SingleFlight<std::string, Result<OutboundIPResult>> inFlight_;
  // Every request and family task; a detection returns without waiting for
  // requests it no longer needs, which end on their context soon after.
  TaskGroup tasks_;
};

}  // namespace tev::appcore
