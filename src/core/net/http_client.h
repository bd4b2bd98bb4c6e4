// net: the program's HTTP client on libcurl, for the core's controller and
// for outside services alike. One request at a time per call,
// cancellation through a Context (a cancelled call returns at once, not at
// its next time-out), an optional whole-request time limit, and either the
// body read in full or handed over piece by piece as it arrives.
//
// Requests that pass the same ConnectionPool reuse each other's idle
// connections; Reset() lets the pool's idle connections go (a request
// still running keeps its own until it ends, and it is not kept after).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tev::net {

struct HttpResponse {
  long status = 0;
  // The status line without its protocol, as the server sent it ("503
  // Service Unavailable"); empty when it had none to parse.
  std::string statusLine;
  std::string body;  // empty when the request streamed its body to onData
  // The body was longer than the request's maxBody and was cut there
  // (truncateBody); the rest was never read.
  bool truncated = false;
  // The header fields of the final answer (after redirects), names and
  // values as sent, in their order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field named `name` (any case); empty when none.
  std::string Header(std::string_view name) const;
};

// Idle connections live in curl multi handles, each with a connection cache
// of its own. A request borrows one handle for its whole run, so a cache is
// only ever used by one thread at a time (curl does not support connections
// shared between threads that run at once).
class ConnectionPool {
 public:
  ConnectionPool() = default;
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Idle connections are closed; requests made from now on open new ones.
  void Reset();

  // A handle for one request: an idle one, or a new one (nullptr only when
  // curl cannot make one). Give it back with the generation Take reported.
  void* Take(std::uint64_t& generation);
  // Keeps the handle for later requests, or closes it when the pool was
  // reset since it was taken or enough handles are idle already.
  void Give(void* multi, std::uint64_t generation);

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu_;  // guards idle_ and generation_; nothing else is locked under it
  std::vector<void*> idle_;
  std::uint64_t generation_ = 0;
};

// Far beyond any answer of the core (its largest, the proxy list of a big
// profile, is a few megabytes), and small enough that a faulty server
// cannot exhaust memory.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{64} * 1024 * 1024;

// Which addresses a request may connect to: a host name is resolved to
// those only, and an address literal of the other family fails the request.
enum class AddressFamily { Any, IPv4, IPv6 };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty, or when method is POST/PUT/PATCH
  // The whole request, connection to last byte; zero means no limit (the
  // Context alone ends it).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{5000};
  // The most bytes of a body kept in HttpResponse::body: a server cannot
  // make us hold more. A longer body fails the request, or with
  // truncateBody ends it with the body cut to this size. A streamed body
  // (onData) has no such limit: its reader decides.
  std::size_t maxBody = kDefaultMaxBody;
  bool truncateBody = false;
  // When set, the body goes here as it arrives, with the response's status,
  // instead of into HttpResponse::body. Returning false ends the transfer
  // with an error.
  std::function<bool(long status, std::string_view chunk)> onData;
  // When set and nothing arrives for this long, the transfer ends with a
  // "stalled" error. Zero means no limit.
  std::chrono::milliseconds idleLimit{0};
  ConnectionPool* pool = nullptr;  // nullptr: a connection of its own
  bool noProxy = false;            // ignore proxy settings of the environment
  // The upstream proxy for this request ("http://127.0.0.1:7890"), in
  // place of any the environment names.
  std::string proxy;
  // Applies to the connection this request makes itself: the server's
  // through no proxy, else the proxy's.
  AddressFamily family = AddressFamily::Any;
  // Redirects (3xx with a Location) followed, to http and https only; zero
  // hands the redirect itself back as the response.
  long maxRedirects = 0;
  // A byte range to ask for ("1000-": from byte 1000 on). The server may
  // answer with the whole body instead (200): the caller looks at the status.
  std::string range;
  // When set and the answer's first header has not arrived this long after
  // the request went out, the request fails. Zero means no limit.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // Called once with the final answer's status and headers (body empty),
  // before its first body byte; not called for an answer without a body.
  // Returning false ends the transfer with an error, as onData's does.
  std::function<bool(const HttpResponse& head)> onHeaders;
  // When set, the certificate authorities (a PEM file) that https servers
  // are checked against, in place of the system's. The server's certificate
  // and name are always checked; this only says whom to trust.
  std::string caFile;
};

// Wrapped by HttpDo's error when nothing arrived for the request's idleLimit.
inline const Error ErrStreamStalled{"stream stalled"};

// Sends `req`. Fails only when no complete response arrives (connection
// refused, time limit, stall, cancellation, or onData saying stop); any
// status is a response. Error texts carry curl's words ("Connection
// refused", "Timeout was reached") and the Context's for cancellation.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req);

// Sends every request at once, all from the calling thread (one curl multi
// handle; no request's pool is used), so that a race of many costs no
// thread per request. `ended(i, result)` is called for each request as it
// ends, in the order they end, with what HttpDo would have given for it;
// returning false ends the requests still running, which are then not
// reported. Returns once every request was reported or ended.
void HttpDoAll(const Context& ctx, const std::vector<HttpRequest>& reqs,
               const std::function<bool(std::size_t index, Result<HttpResponse> result)>& ended);

// Opens a TCP connection to host:port (host a name or an address, an IPv6
// literal without brackets) within `timeout` and closes it again; the
// error tells why none was made.
Status DialTCP(const Context& ctx, std::string_view host, int port,
               std::chrono::milliseconds timeout);

// POSTs `body` to `url` with `headers` ("Name: value") and a time limit.
Result<HttpResponse> HttpPost(const Context& ctx, std::string_view url,
                              const std::vector<std::string>& headers, std::string_view body,
                              std::chrono::milliseconds timeout);

}  // namespace tev::net
