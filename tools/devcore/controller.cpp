/*
 * Serves the controller API over cpp-httplib. Every route goes through route(), which checks the
 * bearer secret of the current core state on each request and, for methods other than GET, reads
 * the whole body before calling the handler. Server hooks refuse bad Content-Length values before
 * routing, add a CORS origin afterwards, and turn httplib's bodiless errors into the core's
 * answers, including an empty 405 for a known path with the wrong method. Each accepted connection
 * runs as a task in a TaskGroupQueue bounded by kMaxHandlers. The streaming routes use chunked
 * providers that block on the core's stop context, so cancelling that context ends them.
 */
#include "controller.h"

#include <httplib.h>
#include <sodium.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/concurrency.h"
#include "base/format.h"
#include "core.h"
#include "delay.h"
#include "net.h"

namespace devcore {
namespace {

using httplib::Request;
using httplib::Response;
// Handlers get the request body read in full (empty for GET).
using Handler = std::function<void(const Request&, Response&, const std::string& body)>;
using OJson = nlohmann::ordered_json;

// The most connections served at once; any connection beyond this waits in enqueue until a running
// one ends.
constexpr std::size_t kMaxHandlers = 4096;
// 64 MiB, which is 67,108,864 bytes. The same limit serves the Content-Length check and httplib's
// payload maximum.
constexpr std::size_t kMaxBody = std::size_t{64} * 1024 * 1024;

// Runs each accepted connection on a thread of its own, owned by a task
// group; more than `max` at once wait in enqueue, which keeps the rest in
// the listen backlog. Streams hold their thread for as long as they last,
// so a fixed pool would starve the other endpoints.
// httplib listens with a backlog of 5, which drops bursts of connections;
// the core takes many at once.
class ControllerServer final : public httplib::Server {
 public:
  // Must run after binding and before listen_after_bind. It re-listens httplib's bound socket with
  // a backlog of 1024.
  void WidenBacklog() { net::Relisten(svr_sock_.load(), 1024); }
};

class TaskGroupQueue final : public httplib::TaskQueue {
 public:
  explicit TaskGroupQueue(std::size_t max) : max_(max) {}
  // Blocks the accepting thread while max_ tasks are running. Each task decrements active_ only
  // after fn returns, then wakes one waiting enqueue.
  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return active_ < max_; });
      ++active_;
    }
    group_.Go([this, fn = std::move(fn)](const tev::Context&) {
      fn();
      std::lock_guard lock(mu_);
      --active_;
      cv_.notify_one();
    });
  }
  // Waits for every running task, long-lived streams included, to return.
  void shutdown() override { group_.Wait(); }

 private:
  const std::size_t max_;
  std::mutex mu_;  // guards active_; taken alone
  std::condition_variable cv_;
  std::size_t active_ = 0;
  tev::TaskGroup group_;
};

// Compact output with a trailing newline. Invalid UTF-8 is replaced rather than thrown, so log
// payloads with bad bytes still go out.
template <typename J>
std::string dumpLine(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

template <typename J>
void sendJson(Response& res, int status, const J& j) {
  res.status = status;
  res.set_content(dumpLine(j), "application/json");
}

void sendError(Response& res, int status, const std::string& message) {
  sendJson(res, status, nlohmann::json{{"message", message}});
}

void noContent(Response& res) { res.status = 204; }

const char* kBodyInvalid = "Body invalid";
const char* kNotFound = "Resource not found";

// Go's strconv.ParseInt(s, 10, 16).
std::optional<int> parseInt16(const std::string& s) {
  // An optional sign, then one to six ASCII digits, then the 16-bit range check. For example,
  // "250" gives 250 and "-32768" is accepted, while "40000", "", "+" and "1234567" all give
  // nothing.
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.size() - i > 6) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < -32768 || v > 32767) return std::nullopt;
  return static_cast<int>(v);
}

// A JSON object body; nothing for an empty, malformed or non-object body.
std::optional<nlohmann::json> objectBody(const std::string& body) {
  // Parsing with exceptions off yields a discarded value on malformed or empty input.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A text field that may be missing or null; false when it has another type.
bool textField(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing or null field leaves `out` untouched and still counts as success.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A body length that is no number, or one beyond the limit, is refused
// before anything waits for the body.
httplib::Server::HandlerResponse checkContentLength(const Request& req, Response& res) {
  // Without the header the request goes on to routing unchanged.
  if (!req.has_header("Content-Length")) return httplib::Server::HandlerResponse::Unhandled;
  std::string len = req.get_header_value("Content-Length");
  // At most 19 digits keeps std::stoull within range, since 9,999,999,999,999,999,999 fits in an
  // unsigned 64-bit value.
  bool digits =
      !len.empty() && len.size() <= 19 && len.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    sendError(res, 400, kBodyInvalid);
  } else if (std::stoull(len) > kMaxBody) {
    sendError(res, 413, "request body too large");
  } else {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  // The unread body would otherwise stay on the connection, so a refused request also closes it.
  res.set_header("Connection", "close");
  return httplib::Server::HandlerResponse::Handled;
}

bool authorized(const std::string& secret, const Request& req) {
  // An empty secret turns authentication off.
  if (secret.empty()) return true;
  std::string header = req.get_header_value("Authorization");
  std::size_t sp = header.find(' ');
  // Requires the exact scheme "Bearer" before the first space; everything after that space is the
  // token.
  if (sp == std::string::npos || header.compare(0, sp, "Bearer") != 0) return false;
  std::string token = header.substr(sp + 1);
  // Lengths are compared first, then the bytes with libsodium's constant-time comparison.
  return token.size() == secret.size() &&
         sodium_memcmp(token.data(), secret.data(), secret.size()) == 0;
}

}  // namespace

std::string Version() {
  const char* v = std::getenv("DEVCORE_VERSION");
  // An empty DEVCORE_VERSION counts as unset.
  return v && *v ? v : "v1.19.2-devcore";
}

struct Controller::Impl {
  explicit Impl(Core& c) : core(c) {}

  Core& core;
  ControllerServer svr;
  std::thread thread;
  std::mutex mu_;  // guards started; taken alone
  bool started = false;
  // Records each registered pattern with its method so onError can tell an unknown path from a
  // wrong method.
  std::vector<std::pair<std::regex, std::string>> routes;  // for 405 answers

  // Authentication runs inside the wrapper on every request and reads the secret from the current
  // core state, so a secret applied later takes effect at once. A method other than the five
  // handled here is recorded for 405 answers but registers no handler.
  void route(const std::string& method, const std::string& pattern, const Handler& h) {
    routes.emplace_back(std::regex(pattern), method);
    auto serve = [this, h](const Request& req, Response& res, const std::string& body) {
      if (!authorized(core.State()->cfg.secret, req)) return sendError(res, 401, "Unauthorized");
      h(req, res, body);
    };
    if (method == "GET") {
      svr.Get(pattern, [serve](const Request& req, Response& res) { serve(req, res, ""); });
      return;
    }
    // Bodies are read here rather than by httplib, which refuses form-encoded
    // bodies above 8 KB; the core reads any body as JSON whatever its type.
    httplib::Server::HandlerWithContentReader withBody =
        [serve](const Request& req, Response& res, const httplib::ContentReader& reader) {
          std::string body;
          // Appends each chunk and returns true to keep reading; httplib's payload limit still
          // caps the total.
          reader([&](const char* data, std::size_t n) {
            body.append(data, n);
            return true;
          });
          serve(req, res, body);
        };
    if (method == "PUT") svr.Put(pattern, withBody);
    if (method == "PATCH") svr.Patch(pattern, withBody);
    if (method == "DELETE") svr.Delete(pattern, withBody);
    if (method == "POST") svr.Post(pattern, withBody);
  }

  void registerRoutes();
  void installHooks();
  void configRoutes();
  void proxyRoutes();
  void connectionRoutes();
  void streamRoutes();
  void tickingRoutes();
  httplib::Server::HandlerResponse onError(const Request& req, Response& res);
  void getDelay(const Request& req, Response& res);
  void putConfigs(const Request& req, Response& res, const std::string& body);
};

// Routes are registered once, from the constructor, before the server starts.
void Controller::Impl::registerRoutes() {
  route("GET", "/version", [](const Request&, Response& res, const std::string&) {
    sendJson(res, 200, nlohmann::json{{"meta", true}, {"version", Version()}});
  });
  configRoutes();
  proxyRoutes();
  connectionRoutes();
  streamRoutes();
  // Answers 204 after a debug log line.
  route("POST", "/cache/fakeip/flush", [this](const Request&, Response& res, const std::string&) {
    // devcore serves no DNS, so its fake-ip pool is always empty.
    core.Logs().Debugf("[Controller] fake-ip cache flushed");
    noContent(res);
  });
  installHooks();
}

void Controller::Impl::installHooks() {
  // CORS preflight is answered before authentication, as browsers send no credentials.
  svr.Options(".*", [](const Request& req, Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.set_header("Access-Control-Max-Age", "300");
    // The Private Network Access header is granted only when the browser asks for it.
    if (req.has_header("Access-Control-Request-Private-Network")) {
      res.set_header("Access-Control-Allow-Private-Network", "true");
    }
  });
  // Runs before any handler and before the body is read.
  svr.set_pre_routing_handler(checkContentLength);
  svr.set_post_routing_handler([](const Request& req, Response& res) {
    // Adds the wildcard origin only to requests that sent an Origin header and only when the
    // handler set no origin of its own; the preflight answer sets its own.
    if (req.has_header("Origin") && !res.has_header("Access-Control-Allow-Origin")) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Vary", "Origin");
    }
  });
  svr.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const Request& req, Response& res) { return onError(req, res); }));
  // Any exception a handler throws becomes a 500 with a fixed message.
  svr.set_exception_handler([](const Request&, Response& res, const std::exception_ptr&) {
    sendError(res, 500, "internal error");
  });
}

httplib::Server::HandlerResponse Controller::Impl::onError(const Request& req, Response& res) {
  // A non-empty body means the handler already wrote its own error, such as a sendError 404, so it
  // is left as it is.
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  if (res.status == 404) {
    for (const auto& [re, method] : routes) {
      // For example, with GET and PATCH registered for /configs, a POST /configs matches the GET
      // entry, whose method differs, and is answered 405. regex_match must cover the whole path.
      if (method != req.method && std::regex_match(req.path, re)) {
        res.status = 405;  // a known route, another method: an empty 405 like the router's
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (res.status == 400) {
    sendError(res, 400, kBodyInvalid);
    return httplib::Server::HandlerResponse::Handled;
  }
  // Any other status gets a generic message; a body over the payload limit, for instance, gives
  // "request failed with status 413".
  sendError(res, res.status, tev::Sprintf("request failed with status %d", res.status));
  return httplib::Server::HandlerResponse::Handled;
}

void Controller::Impl::configRoutes() {
  route("GET", "/configs", [this](const Request&, Response& res, const std::string&) {
    sendJson(res, 200, core.GeneralJson());
  });
  route("PATCH", "/configs", [this](const Request&, Response& res, const std::string& text) {
    auto body = objectBody(text);
    // Any failure from Patch, whatever its reason, gives the same 400.
    if (!body || !core.Patch(*body)) return sendError(res, 400, kBodyInvalid);
    noContent(res);
  });
  route("PUT", "/configs", [this](const Request& req, Response& res, const std::string& body) {
    putConfigs(req, res, body);
  });
}

// A non-empty payload wins over path. An empty path falls back to the configured path, or to
// config.yaml in the home directory, and even that fallback must be absolute. Load and parse
// errors are logged and returned as 400 with their text. Only the exact query value force=true
// forces.
void Controller::Impl::putConfigs(const Request& req, Response& res, const std::string& text) {
  auto body = objectBody(text);
  std::string path, payload;
  if (!body || !textField(*body, "path", path) || !textField(*body, "payload", payload)) {
    return sendError(res, 400, kBodyInvalid);
  }
  bool force = req.get_param_value("force") == "true";
  // Starts as a failure because the Result needs some value; each branch below either replaces it
  // or returns.
  tev::Result<Config> cfg = tev::Fail("no configuration");
  if (!payload.empty()) {
    cfg = ParseConfig(payload);
  } else {
    if (path.empty()) {
      path = core.Options().configPath.empty()
                 ? (std::filesystem::path(core.Options().homeDir) / "config.yaml").string()
                 : core.Options().configPath;
    }
    if (!std::filesystem::path(path).is_absolute()) {
      return sendError(res, 400, "path is not a absolute path");
    }
    cfg = LoadConfigFile(path);
  }
  if (!cfg) {
    core.Logs().Errorf("[Controller] configuration rejected: %s", cfg.error().Text());
    return sendError(res, 400, cfg.error().Text());
  }
  core.Apply(std::move(*cfg), force);
  noContent(res);
}

void Controller::Impl::proxyRoutes() {
  route("GET", "/proxies", [this](const Request&, Response& res, const std::string&) {
    // The proxy table comes from the state current at this request.
    sendJson(res, 200, nlohmann::json{{"proxies", core.State()->table->ToJson()}});
  });
  // The delay pattern is registered before the plain /proxies/(.+) pattern; httplib takes the
  // first match, so /x/delay never reaches the entry lookup.
  route("GET", "/proxies/(.+)/delay",
        [this](const Request& req, Response& res, const std::string&) { getDelay(req, res); });
  route("GET", "/proxies/(.+)", [this](const Request& req, Response& res, const std::string&) {
    // matches[1] holds the captured name; EntryJson gives nothing for an unknown one.
    auto j = core.State()->table->EntryJson(req.matches[1]);
    if (!j) return sendError(res, 404, kNotFound);
    sendJson(res, 200, *j);
  });
  route("PUT", "/proxies/(.+)", [this](const Request& req, Response& res, const std::string& text) {
    auto table = core.State()->table;
    std::string group = req.matches[1];
    // The group is checked before the body, so an unknown group is a 404 even when the body is
    // invalid.
    if (!table->Contains(group)) return sendError(res, 404, kNotFound);
    auto body = objectBody(text);
    std::string name;
    if (!body || !textField(*body, "name", name)) return sendError(res, 400, kBodyInvalid);
    // The switch covers each of the four results, so no default is needed.
    switch (table->Select(group, name)) {
      case ProxyTable::SelectResult::Ok:
        core.Logs().Debugf("[Controller] %s now uses %s", group, name);
        return noContent(res);
      case ProxyTable::SelectResult::NotFound: return sendError(res, 404, kNotFound);
      case ProxyTable::SelectResult::NotSelectable:
        return sendError(res, 400, "Must be a Selector");
      case ProxyTable::SelectResult::NoSuchMember:
        return sendError(res, 400, "Selector update error: proxy not exist");
    }
  });
  route("DELETE", "/proxies/(.+)", [this](const Request& req, Response& res, const std::string&) {
    // The body is ignored. Results other than Ok and NotFound give 400.
    switch (core.State()->table->Unfix(req.matches[1])) {
      case ProxyTable::SelectResult::Ok: return noContent(res);
      case ProxyTable::SelectResult::NotFound: return sendError(res, 404, kNotFound);
      default: return sendError(res, 400, kBodyInvalid);
    }
  });
}

// An unknown name is a 404 before the parameters are read. A missing timeout parses as an empty
// string and gives 400, while zero and negative values pass parseInt16. The test runs on this
// handler's thread and is tied to the core's stop context.
void Controller::Impl::getDelay(const Request& req, Response& res) {
  auto table = core.State()->table;
  std::string name = req.matches[1];
  if (!table->Contains(name)) return sendError(res, 404, kNotFound);
  auto timeout = parseInt16(req.get_param_value("timeout"));
  auto expected = StatusRanges::Parse(req.get_param_value("expected"));
  if (!timeout || !expected) return sendError(res, 400, kBodyInvalid);
  DelayResult r =
      TestDelay(*table, name, req.get_param_value("url"), *timeout, *expected, core.StopContext());
  switch (r.outcome) {
    case DelayOutcome::Ok: return sendJson(res, 200, nlohmann::json{{"delay", r.delay}});
    case DelayOutcome::Timeout:
      core.Logs().Debugf("[Controller] delay test of %s timed out: %s", name, r.error);
      return sendError(res, 504, "Timeout");
    case DelayOutcome::Failed: break;
  }
  core.Logs().Debugf("[Controller] delay test of %s failed: %s", name, r.error);
  sendError(res, 503, "An error occurred in the delay test");
}

void Controller::Impl::connectionRoutes() {
  route("GET", "/connections", [this](const Request&, Response& res, const std::string&) {
    sendJson(res, 200, core.Connections().Snapshot());
  });
  route("DELETE", "/connections", [this](const Request&, Response& res, const std::string&) {
    core.Connections().CloseAll();
    noContent(res);
  });
  route("DELETE", "/connections/(.+)",
        [this](const Request& req, Response& res, const std::string&) {
          core.Connections().Close(req.matches[1]);  // an unknown id is no error
          noContent(res);
        });
}

void Controller::Impl::streamRoutes() {
  route("GET", "/logs", [this](const Request& req, Response& res, const std::string&) {
    std::string text = req.get_param_value("level");
    // The level defaults to info when the query omits it.
    auto level = ParseLevel(text.empty() ? "info" : text, false);
    if (!level) return sendError(res, 400, kBodyInvalid);
    // The subscription exists before the wait, so no event is missed between the first event and
    // the start of the stream.
    auto sub = core.Logs().Subscribe(*level);
    // No headers until there is something to say: a quiet log is a silent stream.
    auto first = sub->Pop(core.StopContext());
    if (!first) {
      core.Logs().Unsubscribe(sub);
      // No event before the core stopped; the subscription is dropped and the answer is a 503 with
      // headers.
      return sendError(res, 503, "the core is stopping");
    }
    // The provider lambda is not mutable, so the stashed first event lives behind a shared pointer
    // the lambda can change.
    auto pending = std::make_shared<std::optional<LogEvent>>(std::move(first));
    res.set_chunked_content_provider(
        "application/json",
        [this, sub, pending](std::size_t, httplib::DataSink& sink) {
          // The exchange empties the slot, so the first event is sent exactly once.
          std::optional<LogEvent> ev = std::exchange(*pending, std::nullopt);
          if (!ev) ev = sub->Pop(core.StopContext());
          // Pop gives nothing once the core stops, which ends the stream.
          if (!ev) return false;
          std::string line =
              dumpLine(OJson{{"type", LevelName(ev->level)}, {"payload", std::move(ev->payload)}});
          // A failed write, for example when the client has gone, returns false and ends the
          // provider.
          return sink.write(line.data(), line.size());
        },
        [this, sub](bool) { core.Logs().Unsubscribe(sub); });
  });
  tickingRoutes();
}

void Controller::Impl::tickingRoutes() {
  // The interval comes from the query and defaults to 1000 ms; values that do not parse or are
  // below 100 are ignored. For example, interval=50 gives 1000 and interval=250 gives 250, and
  // parseInt16 caps it at 32767. One period passes before any headers, and a stop during that wait
  // gives 503.
  auto ticking = [this](const Request& req, Response& res, const std::function<OJson(bool)>& item) {
    int interval = 1000;
    if (auto v = parseInt16(req.get_param_value("interval")); v && *v >= 100) interval = *v;
    auto period = std::chrono::milliseconds(interval);
    if (core.StopContext().Wait(period)) return sendError(res, 503, "the core is stopping");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "application/json", [this, period, first, item](std::size_t, httplib::DataSink& sink) {
          // The first call sends at once, because the period has already passed; each later call
          // waits a period first and ends the stream if the core stops.
          if (!std::exchange(*first, false) && core.StopContext().Wait(period)) return false;
          std::string line = dumpLine(item(false));
          return sink.write(line.data(), line.size());
        });
  };
  route("GET", "/traffic", [this, ticking](const Request& req, Response& res, const std::string&) {
    ticking(req, res, [this](bool) {
      // Rates and totals are read from the tracker, which updates its rates once a second whatever
      // the interval.
      Tracker::Rates r = core.Connections().Now();
      return OJson{
          {"up", r.up}, {"down", r.down}, {"upTotal", r.upTotal}, {"downTotal", r.downTotal}};
    });
  });
  route("GET", "/memory", [ticking](const Request& req, Response& res, const std::string&) {
    // `sent` is per request, so each stream's first item is 0 and every later item is the measured
    // memory.
    auto sent = std::make_shared<bool>(false);
    ticking(req, res, [sent](bool) {
      // The first figure is always 0, as the core sends it.
      std::uint64_t inuse = std::exchange(*sent, true) ? ProcessMemory() : 0;
      return OJson{{"inuse", inuse}, {"oslimit", 0}};
    });
  });
}

Controller::Controller(Core& core) : impl_(std::make_unique<Impl>(core)) {
  impl_->registerRoutes();
  // The task queue is created once the server runs, and each queue serves at most kMaxHandlers
  // connections at once.
  impl_->svr.new_task_queue = [] { return new TaskGroupQueue(kMaxHandlers); };
  impl_->svr.set_keep_alive_timeout(2);
  // Go's servers send small answers at once; with Nagle's algorithm on, a
  // kept-alive client waited up to 40 ms for every delay-test answer.
  impl_->svr.set_tcp_nodelay(true);
  // Ten seconds for reads and for writes; the keep-alive timeout above is two seconds.
  impl_->svr.set_read_timeout(10, 0);
  impl_->svr.set_write_timeout(10, 0);
  impl_->svr.set_payload_max_length(kMaxBody);
#ifndef _WIN32
  // As the core does, and as the proxy listeners here do: a restarted devcore
  // takes its controller port back while connections of the previous one
  // linger in TIME_WAIT. httplib's own choice, SO_REUSEPORT, refuses that.
  impl_->svr.set_socket_options([](socket_t sock) {
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
#endif
}

Controller::~Controller() { Stop(); }

// An empty host means every IPv4 interface. With port 0, httplib picks the port and returns it;
// otherwise the port is probed first.
tev::Status Controller::Start(const std::string& address) {
  std::string host;
  std::uint16_t port = 0;
  if (!net::SplitHostPort(address, host, port)) {
    return tev::Fail(tev::Errorf("invalid address %s", address));
  }
  if (host.empty()) host = "0.0.0.0";
  int bound = -1;
  if (port == 0) {
    bound = impl_->svr.bind_to_any_port(host);
  } else {
    // A probe first, for the system's own reason when the port is taken.
    if (auto probe = net::Listen(host, port); !probe) return tev::Fail(probe.error());
    bound = impl_->svr.bind_to_port(host, port) ? port : -1;
  }
  if (bound < 0) return tev::Fail(tev::Errorf("listen tcp %s: bind failed", address));
  impl_->svr.WidenBacklog();
  impl_->core.Logs().Infof("RESTful API listening at: %s",
                           net::JoinHostPort(host, static_cast<std::uint16_t>(bound)));
  // The lock is held while the thread starts and `started` is set, so a concurrent Stop sees
  // either nothing started or a running server.
  std::lock_guard lock(impl_->mu_);
  impl_->thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  impl_->started = true;
  // stop() is ignored until the server runs, so wait for that before anyone can call it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Yields for up to five seconds, then returns success whether or not the server has reported
  // itself running.
  while (!impl_->svr.is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  return {};
}

void Controller::Stop() {
  // Under the same lock as Start; the `started` flag makes a second call return at once.
  std::lock_guard lock(impl_->mu_);
  if (!impl_->started) return;
  impl_->started = false;
  impl_->svr.stop();
  impl_->thread.join();
}

}  // namespace devcore
