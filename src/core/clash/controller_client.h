// The client of the core's HTTP controller: every call the program makes to
// the running core goes through here. It builds URLs on the base URL of
// controller_access.h, adds the bearer secret to requests for the
// controller's host (and only those), applies the time-outs, and keeps one
// pool of connections that ResetAPIConnections empties around every start
// and stop of the core.
//
// Three kinds of request share the pool: ordinary calls end after 2 s; delay
// tests and streams have no time limit of their own, the caller's Context
// bounds them. Path segments and query values are escaped here.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace tev::clash {

// The page the core fetches through a node to time it when the caller names
// none: a plain-HTTP connectivity check that answers 204.
inline constexpr std::string_view kDefaultDelayTestURL = "http://www.gstatic.com/generate_204";

// {"mode": the core's mode, "groups": the core's "proxies" object} from
// GET /configs then GET /proxies; the first error is returned.
Result<nlohmann::json> GetInitialDataWithContext(const Context& ctx);

// The core's "proxies" object from GET /proxies: every node and group by name.
Result<nlohmann::json> GetProxiesWithContext(const Context& ctx);

// PUT /proxies/{group} {"name": node}.
Status SelectProxyWithContext(const Context& ctx, std::string_view group, std::string_view node);

// The delay of `name` in ms (always above 0) from GET /proxies/{name}/delay.
// `timeoutMs` of 0 or less means 7000; an empty `url` kDefaultDelayTestURL.
Result<int> GetProxyDelay(const Context& ctx, std::string_view name, std::string_view url,
                          int timeoutMs);

// GET /connections, the body as the core sent it (2 s at most).
Result<std::string> GetConnectionsRaw(const Context& ctx = Context::Background());
// DELETE /connections/{id}.
Status CloseConnection(std::string_view id);
// DELETE /connections: every open connection of the core.
Status CloseAllConnections();
// POST /cache/fakeip/flush, only when the DNS setting is in fake-ip mode
// (otherwise an error, and no request is made).
Status FlushFakeIP();

// How the log stream reconnects; tests shorten the times.
struct LogStreamPacing {
  // A stream silent this long is closed and reopened at once.
  std::chrono::milliseconds stallLimit = std::chrono::seconds(70);
  // The wait before the next try after a round that gave nothing.
  std::chrono::milliseconds retryPause = std::chrono::seconds(2);
};

// Reads GET /logs?level=<level> ("info" when empty) until `ctx` ends,
// handing each object to `onEntry`. A stream that delivered entries, or
// stalled, is reopened at once; any other round (a failed or refused
// connection, an error status, an empty or undecodable answer) waits the
// retry pause first, so that nothing ends up asking the core in a loop.
void FetchLogs(const Context& ctx, std::string_view level,
               const std::function<void(const nlohmann::json&)>& onEntry,
               const LogStreamPacing& pacing = {});

// Reads one stream of JSON objects from `path` (such as "/traffic") and hands
// each to `onEntry` until the stream ends, `ctx` ends or nothing arrives for
// `idleLimit`; the error tells which. A stream that has sent nothing yet,
// not even its headers, is healthy until the limit.
Status StreamJSON(const Context& ctx, std::string_view path, std::chrono::milliseconds idleLimit,
                  const std::function<void(const nlohmann::json&)>& onEntry);

// Any request through the general client: a non-null `body` is sent as
// JSON; a status outside `accepted` is an error naming method, path and status.
Status doKernelRequest(const Context& ctx, std::string_view method, std::string_view path,
                       const nlohmann::json& body, std::initializer_list<long> accepted);
// GET `path`; a status outside 200-299 is an error; the body must be one
// JSON object.
Result<nlohmann::json> doKernelGetWithContext(const Context& ctx, std::string_view path);

// PUT /configs?force=true: the core reads the file it was started with
// again, ports included. The body names no path and no text (the core
// refuses an empty body as "Body invalid").
Status ReloadConfigs(const Context& ctx);

// Closes the pooled idle connections, so that none to an earlier core is reused.
void ResetAPIConnections();

// `s` escaped for one path segment or one query value.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// The headers a request to `url` gets: `headers`, plus the bearer secret
// when none of them is an Authorization header and the URL's host:port is
// the controller's (ignoring case).
std::vector<std::string> AuthorizedHeaders(std::string_view url, std::vector<std::string> headers);

}  // namespace tev::clash
