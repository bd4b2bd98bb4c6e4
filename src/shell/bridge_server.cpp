#include "shell/bridge_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <httplib.h>
#include <sodium.h>

#include "base/format.h"
#include "shell/call.h"
#include "shell/event_hub.h"

namespace tev::shell {
namespace {

// handleCall cuts exactly this many characters off the path and relies on the route pattern for
// the prefix: "/api/call/Foo" gives "Foo".
constexpr std::string_view kCallPrefix = "/api/call/";
// How long an event stream waits in Pop before it writes a ping instead of a frame.
constexpr std::chrono::seconds kKeepAliveEvery{15};
// The page loads only its own files and talks only to this server.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'none'";

// 32 bytes from libsodium's generator become 64 hex characters. The buffer holds 65 so the
// terminating NUL fits, and the array converts to std::string at the return.
std::string randomToken() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Compares the bytes in constant time with sodium_memcmp. Strings of different length never match,
// and neither does an empty one.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of cookie `name` in a Cookie header, or empty.
std::string_view cookieValue(std::string_view header, std::string_view name) {
  // Walks the header one ';'-separated part at a time and strips leading spaces. With name
  // "tev_session_5000", the header "a=1; tev_session_5000=abc" yields "abc". The part
  // "tev_session_50001=x" is skipped because the character after the name is not '='. The result
  // points into `header`, so it lives only as long as that text.
  while (!header.empty()) {
    std::size_t end = header.find(';');
    std::string_view part = header.substr(0, end);
    // Without a further ';' the last part is taken and the loop ends.
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
  }
  // No match gives an empty view, which sameSecret always refuses.
  return {};
}

// Every failed check gets this same answer.
void refuse(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden\n", "text/plain; charset=utf-8");
}

}  // namespace

// The state of one running server. The handler is borrowed, port stays 0 until Start binds, and
// listener runs the accept loop until Stop joins it.
struct BridgeServer::Impl {
  CallHandler* handler = nullptr;
  AssetTable assets;
  std::string token;
  int port = 0;
  httplib::Server server;
  EventHub hub;
  std::thread listener;
  // Stop swaps this to true, so only the first call does any work, whether it comes from the
  // caller or from the destructor.
  std::atomic<bool> stopped{false};

  std::string origin() const { return Sprintf("http://127.0.0.1:%d", port); }
  std::string host() const { return Sprintf("127.0.0.1:%d", port); }
  std::string cookieName() const { return Sprintf("tev_session_%d", port); }

  // Every request passes here first; true lets it through to a handler.
  bool admitted(const httplib::Request& req) const {
    // The match is exact, so "localhost:5000", or any other name that resolves here, is refused.
    if (req.get_header_value("Host") != host()) return false;
    // Origin and Sec-Fetch-Site are checked only when the browser sends them. "none" is what a
    // navigation typed or opened directly carries.
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) return false;
    if (req.has_header("Sec-Fetch-Site")) {
      std::string site = req.get_header_value("Sec-Fetch-Site");
      if (site != "same-origin" && site != "none") return false;
    }
    // /auth is the one path admitted without the cookie, and only for GET with the token in the
    // query. Any other method on /auth is refused.
    if (req.path == "/auth") {
      return req.method == "GET" && sameSecret(req.get_param_value("token"), token);
    }
    // Every other path, assets included, needs the session cookie holding the token.
    return sameSecret(cookieValue(req.get_header_value("Cookie"), cookieName()), token);
  }

  void handleAuth(httplib::Response& res) const {
    // With no Expires or Max-Age this is a session cookie. Path=/ makes the browser send it with
    // every path of this server.
    res.set_header("Set-Cookie",
                   Sprintf("%s=%s; Path=/; HttpOnly; SameSite=Strict", cookieName(), token));
    // Keeps the browser from storing this response, which answered a URL that carried the token.
    res.set_header("Cache-Control", "no-store");
    // The token leaves the address bar (and the history) at once.
    res.set_redirect("/", 303);
  }

  // Anything not declared application/json gets 415 before the path or body is looked at. The
  // prefix test also accepts "application/json; charset=utf-8".
  void handleCall(const httplib::Request& req, httplib::Response& res) const {
    res.set_header("Cache-Control", "no-store");
    if (!req.get_header_value("Content-Type").starts_with("application/json")) {
      res.status = 415;
      res.set_content(EncodeCallResult(Fail("calls must be sent as application/json")),
                      "application/json");
      return;
    }
    // The name is whatever follows the prefix. DecodeCall refuses it unless it is a valid method
    // name, so "/api/call/a/b" fails there.
    std::string_view method = std::string_view(req.path).substr(kCallPrefix.size());
    // Every failure becomes one Result, whether it comes from decoding, from the handler's Result
    // or from an exception the handler throws, so the answer is always a JSON object. An
    // exception's text is prefixed with the method name, e.g. "Save: disk full".
    Result<nlohmann::json> result = [&]() -> Result<nlohmann::json> {
      Result<DecodedCall> call = DecodeCall(method, req.body);
      if (!call) return Fail(call.error());
      try {
        return handler->Call(call->method, call->args);
      } catch (const std::exception& e) {
        return Fail(Errorf("%s: %s", call->method, e.what()));
      } catch (...) {
        return Fail(Errorf("%s: unexpected failure", call->method));
      }
    }();
    res.set_content(EncodeCallResult(result), "application/json");
  }

  // Subscribe returns nothing once the hub is closed or already holds its maximum of streams. That
  // maximum is 8 with the default constructor Impl uses. Such a request gets 503.
  void handleEvents(httplib::Response& res) {
    std::shared_ptr<EventHub::Subscriber> sub = hub.Subscribe();
    if (!sub) {
      res.status = 503;
      res.set_content("too many event streams\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    // Asks buffering proxies to pass each chunk on at once.
    res.set_header("X-Accel-Buffering", "no");
    // The flag is copied into the mutable lambda, so each stream has its own, and the greeting
    // goes out only on the first call.
    bool greeted = false;
    // httplib calls this provider again and again on the worker thread serving the request. Each
    // call writes one piece. Returning false ends the connection, and so does a failed write to a
    // closed peer.
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, greeted](std::size_t, httplib::DataSink& sink) mutable {
          if (!greeted) {
            greeted = true;
            // Tells EventSource to come back quickly after a cut.
            static constexpr std::string_view kHello = "retry: 1000\n: connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          // Blocks this worker thread for up to kKeepAliveEvery while waiting for the next frame.
          EventHub::Subscriber::Next next = sub->Pop(kKeepAliveEvery);
          switch (next.status) {
            case EventHub::Subscriber::Status::Frame:
              return sink.write(next.frame.data(), next.frame.size());
            case EventHub::Subscriber::Status::Idle: {
              // A comment keeps proxies quiet and finds dead peers.
              static constexpr std::string_view kPing = ": ping\n\n";
              return sink.write(kPing.data(), kPing.size());
            }
            // Ended comes from Close or from the hub cutting this stream off. done() finishes the
            // response, and the retry sent in the greeting makes EventSource reconnect after 1000
            // ms.
            case EventHub::Subscriber::Status::Ended: sink.done(); return true;
          }
          // Reached only for a status outside the three cases, and ends the stream.
          return false;
        },
        [this, sub](bool) { hub.Unsubscribe(sub); });
  }

  // Unknown paths get 404. The type comes from the table entry's path, not the request's, so "/"
  // served as "/index.html" is text/html. Only HTML gets the CSP and no-store.
  void handleAsset(const httplib::Request& req, httplib::Response& res) const {
    const EmbeddedFile* file = assets.Find(req.path);
    if (file == nullptr) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    std::string_view type = ContentTypeFor(file->path);
    if (type.starts_with("text/html")) {
      res.set_header("Content-Security-Policy", kContentSecurityPolicy);
      res.set_header("Cache-Control", "no-store");
    }
    res.set_content(file->data.data(), file->data.size(), std::string(type));
  }

  void routes() {
    // The default headers go on every response, 403 and 404 included.
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"}});
    // httplib rejects bodies above the call limit before any handler runs, and DecodeCall checks
    // the size again.
    server.set_payload_max_length(kMaxCallBody);
    // Runs before routing for every request, so a refused request never reaches a route, not even
    // the 404 of an unknown path.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (admitted(req)) return httplib::Server::HandlerResponse::Unhandled;
      refuse(res);
      return httplib::Server::HandlerResponse::Handled;
    });
    // httplib tries handlers in the order they were added, so /auth and /api/events match before
    // the catch-all asset route.
    server.Get("/auth",
               [this](const httplib::Request&, httplib::Response& res) { handleAuth(res); });
    server.Post(R"(/api/call/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      handleCall(req, res);
    });
    server.Get("/api/events",
               [this](const httplib::Request&, httplib::Response& res) { handleEvents(res); });
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      handleAsset(req, res);
    });
  }
};

// Fails without a handler or when libsodium cannot start, because the token needs its random
// source.
Result<std::unique_ptr<BridgeServer>> BridgeServer::Start(BridgeOptions options) {
  if (options.handler == nullptr) return Fail("bridge: no call handler");
  if (sodium_init() < 0) return Fail("bridge: no random source");
  auto impl = std::make_unique<Impl>();
  impl->handler = options.handler;
  impl->assets = options.assets;
  // A given token is used as it is; otherwise each run gets a fresh one.
  impl->token = options.token.empty() ? randomToken() : std::move(options.token);
  // There are at least 4 workers: workerThreads 2 gives 4, and the default 16 stays 16.
  int threads = std::max(options.workerThreads, 4);
  impl->server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Routes are in place before the port is bound and listening begins.
  impl->routes();
  // The OS picks the port; a value of 0 or below means binding failed.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return Fail("bridge: cannot listen on 127.0.0.1");
  // The thread keeps a raw pointer. The Impl stays at the same heap address when its unique_ptr
  // moves into the BridgeServer, and Stop joins the thread before the destructor frees it.
  Impl* raw = impl.get();
  impl->listener = std::thread([raw] { raw->server.listen_after_bind(); });
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping here joins the listener before impl_ and its server are destroyed.
BridgeServer::~BridgeServer() { Stop(); }

int BridgeServer::Port() const { return impl_->port; }
std::string BridgeServer::Origin() const { return impl_->origin(); }
// The token is hex, so it needs no escaping in the query.
std::string BridgeServer::StartURL() const {
  return impl_->origin() + "/auth?token=" + impl_->token;
}
std::string BridgeServer::CookieName() const { return impl_->cookieName(); }

// The frame is built once, and the hub copies it into each stream's queue.
void BridgeServer::Emit(std::string_view name, const nlohmann::json& args) {
  impl_->hub.Publish(FormatEventFrame(name, args));
}

void BridgeServer::EmitSerialized(std::string_view name, std::string_view argsJson) {
  impl_->hub.Publish(FormatSerializedEventFrame(name, argsJson));
}

std::size_t BridgeServer::StreamCount() const { return impl_->hub.SubscriberCount(); }

// Closing the hub first wakes streams blocked in Pop with Ended, so their workers finish instead
// of waiting out a keep-alive. server.stop then makes listen_after_bind return, and the join waits
// for that thread.
void BridgeServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->hub.Close();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace tev::shell
