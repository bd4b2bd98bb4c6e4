/*
 * Finds the user's public addresses by asking echo endpoints, either through the core's local HTTP
 * proxy or directly. GetOutboundIP builds a cache key from the current state and returns a live
 * cached result that has an address. Otherwise it runs detect through a single-flight, so
 * concurrent callers with one key share one detection. detect picks the route, starts one task per
 * family on tasks_ and collects both reports under one timeout. Each family's detectFamily
 * staggers its requests through fetch and takes the first answer that CheckEchoedAddress accepts;
 * requests left running are cancelled and never awaited.
 */
#include "core/appcore/outbound_ip.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/ip_address.h"
#include "base/text.h"
#include "core/net/http_client.h"
#include "core/sys/environment.h"

namespace tev::appcore {

namespace {

// The most of an echo's body that is read: an address is far shorter.
constexpr std::size_t kMaxAnswer = 64;

constexpr const char* kAllFailed =
    "Все проверочные сайты недоступны или проверка превысила таймаут";

// ::ffff:a.b.c.d as a.b.c.d; nothing for any other IPv6 address.
std::optional<std::string> mappedIPv4(const std::array<std::uint16_t, 8>& g) {
  for (std::size_t i = 0; i < 5; ++i) {
    if (g[i] != 0) return std::nullopt;
  }
  if (g[5] != 0xffff) return std::nullopt;
  return Sprintf("%d.%d.%d.%d", g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff);
}

std::string withoutScheme(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) return std::string(url.substr(scheme.size()));
  }
  return std::string(url);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  // Example: " a, ,b," gives [a, b]. Blank items are dropped, and the text left empty after the
  // trailing comma ends the loop.
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = TrimSpace(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// --- endpoints, route, key ---------------------------------------------------

OutboundIPEndpoints DefaultOutboundIPEndpoints() {
  // Through the proxy the core resolves the name, so the family comes from
  // the host: these names have addresses of one family only. Direct
  // requests are held to one family by the client.
  return OutboundIPEndpoints{
      .proxyV6 = {"https://api6.ipify.org", "https://ipv6.icanhazip.com", "https://v6.ident.me",
                  "https://api-ipv6.ip.sb/ip", "https://6.ipw.cn"},
      .proxyV4 = {"https://api.ipify.org", "https://ipv4.icanhazip.com", "https://v4.ident.me",
                  "https://api-ipv4.ip.sb/ip", "http://checkip.amazonaws.com"},
      .directV6 = {"https://api6.ipify.org", "https://ipv6.icanhazip.com", "https://v6.ident.me",
                   "https://api-ipv6.ip.sb/ip"},
      .directV4 = {"https://api.ipify.org", "https://ipv4.icanhazip.com", "https://v4.ident.me",
                   "http://checkip.amazonaws.com"},
  };
}

OutboundIPEndpoints OutboundIPEndpointsFromEnvironment() {
  OutboundIPEndpoints e = DefaultOutboundIPEndpoints();
  sys::Environment env = sys::Environment::Current();
  if (std::optional<std::string> v4 = env.Get("TEV_IP_ECHO_V4"); v4 && !TrimSpace(*v4).empty()) {
    // One variable replaces both the proxy and the direct list of its family; an unset or blank
    // value keeps the defaults.
    e.proxyV4 = e.directV4 = splitList(*v4);
  }
  if (std::optional<std::string> v6 = env.Get("TEV_IP_ECHO_V6"); v6 && !TrimSpace(*v6).empty()) {
    e.proxyV6 = e.directV6 = splitList(*v6);
  }
  return e;
}

std::string OutboundRoute(const OutboundRouteInputs& in) {
  // A stopped core makes the route direct whatever the toggles say; TUN outranks the system proxy
  // when both are on.
  if (!in.isRunning) return "direct";
  if (in.actualTun) return "tun-route";
  if (in.actualSystemProxy) return "proxy";
  return "direct";
}

std::string OutboundIPCacheKey(const OutboundRouteInputs& in) {
  // Every input is in the key, so switching the active config alone starts a new measurement even
  // when the route stays the same.
  return Sprintf("%s|actualProxy=%t|actualTun=%t|running=%t|config=%s", OutboundRoute(in),
                 in.actualSystemProxy, in.actualTun, in.isRunning, in.activeConfig);
}

Result<std::string> CheckEchoedAddress(std::string_view body, std::string_view network) {
  std::string text(TrimSpace(body));
  std::optional<std::string> v4;
  bool valid = false;
  // Text without a colon can only be IPv4. Text with one must parse as IPv6, and a mapped address
  // also yields its IPv4 form.
  if (text.find(':') == std::string::npos) {
    valid = ParseIPv4(text).has_value();
    if (valid) v4 = text;
  } else if (std::optional<std::array<std::uint16_t, 8>> g = ParseIPv6(text)) {
    valid = true;
    v4 = mappedIPv4(*g);
  }
  if (!valid) return Fail(Errorf("invalid IP: %s", text));
  // Any network other than "tcp4" is judged as IPv6.
  if (network == "tcp4") {
    if (!v4) return Fail(Errorf("expected IPv4 but got IPv6: %s", text));
    // A mapped address is shown as the IPv4 address it carries.
    return *v4;
  }
  // A mapped address counts as IPv4 here as well, so it fails an IPv6 check.
  if (v4) return Fail(Errorf("expected IPv6 but got IPv4: %s", text));
  return text;
}

// --- the detector -------------------------------------------------------------

// One family's outcome: an address and the endpoint that gave it, or the
// last failure (none when no request reported).
struct OutboundIPDetector::Found {
  std::string ip;
  std::string source;
  std::optional<Error> err;
};

OutboundIPDetector::OutboundIPDetector(OutboundIPEndpoints endpoints, StateSource state,
                                       PortSource proxyPort, ErrorLog logError,
                                       OutboundIPOptions options)
    : endpoints_(std::move(endpoints)),
      state_(std::move(state)),
      proxyPort_(std::move(proxyPort)),
      logError_(std::move(logError)),
      options_(options),
      clock_(options.clock ? *options.clock : SystemClock()) {}

// Launchers and requests capture this, so they must end before the members are destroyed.
OutboundIPDetector::~OutboundIPDetector() { tasks_.Stop(); }

Result<OutboundIPResult> OutboundIPDetector::GetOutboundIP(bool force) {
  OutboundRouteInputs in = state_();
  std::string key = OutboundIPCacheKey(in);
  if (!force) {
    std::lock_guard lock(cacheMu_);
    WallTime now = clock_.Now();
    // Expired entries of every key are removed here; nothing else prunes the map.
    std::erase_if(cache_, [&](const auto& entry) { return entry.second.expires <= now; });
    if (auto it = cache_.find(key); it != cache_.end() && !it->second.result.preferred.empty()) {
      return it->second.result;
    }
  }
  // Even a forced call joins a detection already running for its key instead of starting a second
  // one.
  return inFlight_
      .Do(key,
          [&]() -> Result<OutboundIPResult> {
            OutboundIPResult r = detect(in);
            // Results without an address are not cached, so the next call tries again at once.
            if (!r.preferred.empty()) {
              std::lock_guard lock(cacheMu_);
              cache_[key] = Cached{r, clock_.Now() + options_.cacheFor};
            }
            return r;
          })
      .value;
}

Result<OutboundIPResult> OutboundIPDetector::GetOutboundIPForRoute(bool force,
                                                                   std::string_view expectedRoute) {
  std::string current = OutboundRoute(state_());
  // An empty expectedRoute skips the check. Example: a page expecting "proxy" while TUN is on gets
  // mode "tun-route" and complete false, and no request is made.
  if (!expectedRoute.empty() && expectedRoute != current) {
    OutboundIPResult r;
    r.mode = current;
    r.message = Sprintf("Переключение маршрута: expected=%s current=%s", expectedRoute, current);
    r.complete = false;
    return r;
  }
  return GetOutboundIP(force);
}

bool OutboundIPDetector::proxyAnswers(int port) const {
  return net::DialTCP(tasks_.ctx(), "127.0.0.1", port, options_.portCheckTimeout).has_value();
}

OutboundIPResult OutboundIPDetector::detect(const OutboundRouteInputs& in) {
  std::string route = OutboundRoute(in);
  int port = 0;
  bool viaProxy = false;
  // The route falls back to direct when no port is known or nothing accepts a TCP connection on it
  // within portCheckTimeout, so mode reports how the requests actually went.
  if (route != "direct") {
    port = proxyPort_ ? proxyPort_() : 0;
    viaProxy = port > 0 && proxyAnswers(port);
    if (!viaProxy) route = "direct";
  }

  // detectionLimit bounds both family tasks and all their requests, and cancel() at the end cuts
  // whatever still runs.
  auto [ctx, cancel] = WithTimeout(tasks_.ctx(), options_.detectionLimit);
  struct FamilyReport {
    bool v6 = false;
    Found found;
  };
  // Capacity 2 fits both family reports, so a family finishing after the collector gave up does
  // not block.
  auto reports = std::make_shared<BoundedQueue<FamilyReport>>(2);
  int started = 0;
  for (bool v6 : {true, false}) {
    const std::vector<std::string>& list =
        v6 ? (viaProxy ? endpoints_.proxyV6 : endpoints_.directV6)
           : (viaProxy ? endpoints_.proxyV4 : endpoints_.directV4);
    // list is captured by reference into endpoints_, which lives as long as the detector.
    bool ok = tasks_.Go([this, ctx = ctx, reports, &list, v6, viaProxy, port](const Context&) {
      reports->TryPush(
          FamilyReport{v6, detectFamily(ctx, list, v6 ? "tcp6" : "tcp4", viaProxy, port)});
    });
    // A family that could not be started is not waited for.
    if (ok) ++started;
  }

  OutboundIPResult r;
  // The collector waits at most requestTimeout in total for all families.
  auto [wait, stopWaiting] = WithTimeout(ctx, options_.requestTimeout);
  for (int i = 0; i < started; ++i) {
    std::optional<FamilyReport> rep = reports->Pop(wait);
    // After the timeout the remaining family's report, if one arrives, is never read.
    if (!rep) {
      r.message = "Таймаут проверки";
      break;
    }
    const Found& f = rep->found;
    // The IPv6 source becomes the main source; the IPv4 source fills it only when it is empty.
    // Reports arrive in either order, so an IPv6 answer that comes later replaces an IPv4 source.
    if (!f.ip.empty() && rep->v6) {
      r.ipv6 = f.ip;
      r.source6 = f.source;
      r.source = f.source;
    } else if (!f.ip.empty()) {
      r.ipv4 = f.ip;
      r.source4 = f.source;
      if (r.source.empty()) r.source = f.source;
    } else if (f.err) {
      (rep->v6 ? r.message6 : r.message4) = f.err->Text();
    }
  }
  stopWaiting();

  // A detection that ran counts as complete even when it found nothing.
  r.complete = true;
  r.preferred = !r.ipv6.empty() ? r.ipv6 : r.ipv4;
  r.mode = route;
  if (r.preferred.empty()) {
    r.message = kAllFailed;
    if (logError_) logError_(std::string("Ошибка определения исходящего IP: ") + kAllFailed);
  }
  // The requests still running end now; nobody waits for them.
  cancel();
  return r;
}

OutboundIPDetector::Found OutboundIPDetector::detectFamily(const Context& ctx,
                                                           const std::vector<std::string>& list,
                                                           std::string_view network, bool viaProxy,
                                                           int proxyPort) {
  // child lets the collector cut the family's remaining requests as soon as one answer is in.
  auto [child, cancelChild] = WithCancel(ctx);
  struct Report {
    std::string url;
    Result<std::string> ip;
  };
  // Shared with the launcher and the requests, which may outlive this call.
  struct Run {
    // The capacity equals the list size, so every request's report fits without blocking.
    explicit Run(std::size_t n) : reports(n) {}
    BoundedQueue<Report> reports;
    std::mutex mu;  // guards the counts below
    std::size_t started = 0;
    std::size_t reported = 0;
    bool launching = true;
    // Once launching is over and every started request has reported,
    // the collector learns that nothing more comes.
    void closeIfDoneLocked() {
      // Requiring launching to be over keeps the queue from closing between two launches, when
      // reported can briefly equal started.
      if (!launching && reported == started) reports.Close();
    }
  };
  auto run = std::make_shared<Run>(list.size());
  const std::string net(network);

  // Each request gets its own requestTimeout, derived from child so that a first answer or the
  // detection limit also ends it.
  auto request = [this, run, child = child, net, viaProxy, proxyPort](const std::string& url) {
    auto [rctx, rcancel] = WithTimeout(child, options_.requestTimeout);
    Result<std::string> ip = fetch(rctx, url, net, viaProxy, proxyPort);
    rcancel();
    run->reports.TryPush(Report{url, std::move(ip)});
    std::lock_guard lock(run->mu);
    ++run->reported;
    run->closeIfDoneLocked();
  };
  auto launch = [this, run, child = child, list, request](const Context&) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Waits launchGap between launches and stops launching once child ends.
      if (i > 0 && child.Wait(options_.launchGap)) break;
      {
        std::lock_guard lock(run->mu);
        // Counting before Go keeps reported from ever exceeding started.
        ++run->started;
      }
      if (!tasks_.Go([request, url = list[i]](const Context&) { request(url); })) {
        std::lock_guard lock(run->mu);
        // When Go refuses, the count is undone so the queue can still close, and no further
        // requests start.
        --run->started;
        break;
      }
    }
    std::lock_guard lock(run->mu);
    run->launching = false;
    run->closeIfDoneLocked();
  };
  // If the launcher itself cannot start, the queue closes at once and the loop below finds
  // nothing.
  if (!tasks_.Go(launch)) {
    std::lock_guard lock(run->mu);
    run->launching = false;
    run->closeIfDoneLocked();
  }

  Found found;
  while (std::optional<Report> rep = run->reports.Pop(child)) {
    if (rep->ip) {
      found.ip = *rep->ip;
      found.source = withoutScheme(rep->url);
      found.err.reset();
      break;
    }
    found.err = rep->ip.error();
  }
  // Requests still in flight end here, and their reports go to a queue nobody reads.
  cancelChild();
  return found;
}

Result<std::string> OutboundIPDetector::fetch(const Context& ctx, const std::string& url,
                                              std::string_view network, bool viaProxy,
                                              int proxyPort) const {
  net::HttpRequest req;
  req.url = url;
  req.timeout = options_.requestTimeout;
  req.connectTimeout = options_.requestTimeout;
  req.maxBody = kMaxAnswer;
  req.truncateBody = true;
  // Through the proxy the host name decides the family. A direct request is pinned to the asked
  // family and bypasses any proxy setting.
  if (viaProxy) {
    req.proxy = Sprintf("http://127.0.0.1:%d", proxyPort);
  } else {
    req.noProxy = true;
    req.family = network == "tcp6" ? net::AddressFamily::IPv6 : net::AddressFamily::IPv4;
  }
  Result<net::HttpResponse> resp = net::HttpDo(ctx, req);
  if (!resp) return Fail(resp.error());
  // Any status other than 200, redirects included, counts as a failure of that endpoint.
  if (resp->status != 200) return Fail(Errorf("HTTP %d", resp->status));
  return CheckEchoedAddress(resp->body, network);
}

}  // namespace tev::appcore
