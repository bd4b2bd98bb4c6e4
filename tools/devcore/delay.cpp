/*
 * Runs delay tests against proxy table entries. TestDelay resolves the name to a route and picks
 * one of two paths. A node devcore cannot dial gets a simulated answer that waits its
 * deterministic delay against the stop context. Anything else is dialed with a deadline, and
 * measure times a HEAD request over it. Every outcome is written back into the table: Ok with its
 * delay, anything else with no value. parseUrl turns the test URL into host, port, path and a TLS
 * flag, and StatusRanges decides which response codes count as success.
 */
#include "delay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/format.h"
#include "net.h"
#include "outbound.h"

namespace devcore {
namespace {

using Clock = std::chrono::steady_clock;

// Defaults are those of a plain http URL; parseUrl changes them for https or an explicit port.
struct TestUrl {
  bool tls = false;
  std::string host;
  std::uint16_t port = 80;
  std::string path = "/";
};

std::optional<TestUrl> parseUrl(std::string_view url) {
  TestUrl u;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
    u.tls = true;
    u.port = 443;
  } else {
    return std::nullopt;
  }
  std::size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view rest = url.substr(slash);
    // The fragment is dropped because it is never sent in a request line.
    rest = rest.substr(0, rest.find('#'));
    u.path = rest.starts_with("/") ? std::string(rest) : "/" + std::string(rest);
  }
  // rfind takes the last '@', so all userinfo before it is discarded.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host;
  std::uint16_t port = 0;
  if (net::SplitHostPort(authority, host, port)) {
    u.host = host;
    u.port = port;
  } else if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
    u.host = std::string(authority.substr(1, authority.size() - 2));
  } else {
    u.host = std::string(authority);
  }
  // The host is pasted into the raw Host header, so whitespace or CR/LF would corrupt the request.
  if (u.host.empty() || u.host.find_first_of(" \r\n") != std::string::npos) return std::nullopt;
  return u;
}

// A failure counts as Timeout either by its error kind or because the deadline has already passed
// when it is reported.
bool isTimeout(const tev::Error& e, Clock::time_point deadline) {
  return tev::IsError(e, net::ErrTimeout) || Clock::now() >= deadline;
}

int elapsedMs(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Clamped to at least 1 so that a very fast Ok never reports 0, which non-Ok results carry.
  return static_cast<int>(std::max<long long>(ms, 1));
}

DelayResult measure(const ProxyTable& table, const RouteChain& route, const TestUrl& url,
                    const StatusRanges& expected, Clock::time_point deadline) {
  auto start = Clock::now();
  auto stream = DialRoute(table, route, url.host, url.port, deadline);
  if (!stream) {
    return {isTimeout(stream.error(), deadline) ? DelayOutcome::Timeout : DelayOutcome::Failed, 0,
            stream.error().Text()};
  }
  // With https the test ends once the route is established, because no TLS is spoken.
  if (url.tls) return {DelayOutcome::Ok, elapsedMs(start), ""};
  bool v6 = url.host.find(':') != std::string::npos;
  // The default port 80 is left out of Host, and an IPv6 literal gets brackets; any other port
  // goes through JoinHostPort.
  std::string hostHeader = url.port == 80 ? (v6 ? "[" + url.host + "]" : url.host)
                                          : net::JoinHostPort(url.host, url.port);
  std::string req = "HEAD " + url.path + " HTTP/1.1\r\nHost: " + hostHeader +
                    "\r\nUser-Agent: devcore\r\nConnection: close\r\n\r\n";
  if (auto st = stream->sock.WriteAll(req, deadline); !st) {
    return {isTimeout(st.error(), deadline) ? DelayOutcome::Timeout : DelayOutcome::Failed, 0,
            st.error().Text()};
  }
  // The dial may already have read bytes past its handshake, and these can hold the start of the
  // status line.
  std::string line = stream->pending;
  net::BufferedReader reader(stream->sock);
  if (line.find("\r\n") == std::string::npos) {
    // Only the status line is read, at most 8 KiB; headers and body are ignored.
    auto more = reader.ReadUntil("\r\n", std::size_t{8} * 1024, deadline);
    if (!more) {
      return {isTimeout(more.error(), deadline) ? DelayOutcome::Timeout : DelayOutcome::Failed, 0,
              more.error().Text()};
    }
    line += *more;
  }
  // The delay runs until the status line arrives, before the status is checked.
  int delay = elapsedMs(start);
  // "HTTP/1.1 204 No Content"
  int status = 0;
  // The size check ensures three characters follow "HTTP/1.1 ". atoi gives 0 for non-digits, which
  // ends up as "malformed".
  if (line.rfind("HTTP/", 0) == 0 && line.size() >= 12) {
    status = std::atoi(line.substr(line.find(' ') + 1, 3).c_str());
  }
  if (status == 0) return {DelayOutcome::Failed, 0, "malformed HTTP response"};
  if (!expected.Accepts(status)) {
    return {DelayOutcome::Failed, 0, tev::Sprintf("unexpected status %d", status)};
  }
  return {DelayOutcome::Ok, delay, ""};
}

// The node's value is honoured in time as well: the call sleeps for it, so callers see real
// waiting.
DelayResult simulate(const NodeSpec& node, int timeoutMs, const tev::Context& stop) {
  int value = DeterministicDelay(node);
  if (value == 0) return {DelayOutcome::Failed, 0, "the node is marked as failing"};
  // A negative value, or one above the timeout, waits the whole timeout. For example, 500 with a
  // timeout of 300 waits 300 ms and returns Timeout.
  if (value < 0 || value > timeoutMs) {
    stop.Wait(std::chrono::milliseconds(timeoutMs));
    return {DelayOutcome::Timeout, 0, "the node is marked as timing out"};
  }
  // Wait returns true when stop ended the wait early; the test then fails instead of reporting a
  // delay.
  if (stop.Wait(std::chrono::milliseconds(value))) return {DelayOutcome::Failed, 0, "stopped"};
  return {DelayOutcome::Ok, value, ""};
}

}  // namespace

// "200/204" gives two one-code ranges and "200-299" gives one. An empty part, as in "200/", fails
// because num("") is -1.
std::optional<StatusRanges> StatusRanges::Parse(std::string_view text) {
  StatusRanges r;
  if (text.empty() || text == "*") return r;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::string_view part =
        text.substr(start, slash == std::string_view::npos ? text.size() - start : slash - start);
    std::size_t dash = part.find('-');
    auto num = [](std::string_view s) -> int {
      // At most five digits and at most 65535, so "99999" is rejected.
      if (s.empty() || s.size() > 5) return -1;
      int v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
      }
      return v > 65535 ? -1 : v;
    };
    int lo = num(part.substr(0, dash));
    int hi = dash == std::string_view::npos ? lo : num(part.substr(dash + 1));
    // A reversed range such as "299-200" rejects the whole text.
    if (lo < 0 || hi < 0 || hi < lo) return std::nullopt;
    r.ranges_.emplace_back(lo, hi);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return r;
}

bool StatusRanges::Accepts(int status) const {
  // No ranges (empty text or "*") accepts every status.
  if (ranges_.empty()) return true;
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const auto& r) { return status >= r.first && status <= r.second; });
}

// An explicit x-devcore-delay is returned unchanged. Otherwise a 32-bit hash of "name|server|port"
// maps to 20 + h % 400, giving 20..419, and the same node always gets the same value.
int DeterministicDelay(const NodeSpec& node) {
  if (node.devcoreDelay) return *node.devcoreDelay;
  std::uint32_t h = 2166136261u;
  for (unsigned char c : node.name + "|" + node.server + "|" + std::to_string(node.port)) {
    h = (h ^ c) * 16777619u;
  }
  return 20 + static_cast<int>(h % 400);
}

DelayResult TestDelay(ProxyTable& table, const std::string& name, const std::string& url,
                      int timeoutMs, const StatusRanges& expected, const tev::Context& stop) {
  DelayResult result;
  auto route = table.Resolve(name, "");
  auto parsed = parseUrl(url);
  // The checks run in a fixed order. A non-positive timeout wins, then an unknown name, then
  // simulated nodes, so a bad URL never fails a node that is only simulated.
  if (timeoutMs <= 0) {
    result = {DelayOutcome::Timeout, 0, "no time left"};
  } else if (!route) {
    result = {DelayOutcome::Failed, 0, "unknown proxy"};
  } else if (route->kind == EntryKind::Node && !CanDial(*route)) {
    result = simulate(*route->node, timeoutMs, stop);
  } else if (!parsed) {
    result = {DelayOutcome::Failed, 0, "invalid test URL"};
  } else {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    result = measure(table, *route, *parsed, expected, deadline);
  }
  // Failures and timeouts are recorded as an empty optional.
  table.RecordDelay(
      name, url,
      result.outcome == DelayOutcome::Ok ? std::optional<int>(result.delay) : std::nullopt);
  return result;
}

}  // namespace devcore
