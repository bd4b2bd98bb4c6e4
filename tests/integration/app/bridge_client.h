// A client of the running program's bridge, the way its page uses it: the
// start URL is followed once for the session cookie, methods are called as
// POST /api/call/<Method> with a JSON array, and the event stream is read
// on a thread of its own into a list of events that a test can wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace httplib {
class Client;
}

namespace tev::test {

class BridgeSession {
 public:
  // Follows `startUrl` (http://127.0.0.1:<port>/auth?token=...) and keeps
  // the cookie it hands out.
  static Result<BridgeSession> Open(const std::string& startUrl);

  // The method's result, or the error the bridge answered with.
  Result<nlohmann::json> Call(std::string_view method,
                              const nlohmann::json& args = nlohmann::json::array()) const;

  int Port() const { return port_; }
  const std::string& Cookie() const { return cookie_; }

 private:
  BridgeSession(int port, std::string cookie) : port_(port), cookie_(std::move(cookie)) {}
  int port_;
  std::string cookie_;  // "<name>=<value>"
};

// GET /api/events, read until the stream ends or the object goes away.
class EventStream {
 public:
  struct Event {
    std::string name;
    nlohmann::json args;  // always an array
  };

  explicit EventStream(const BridgeSession& session);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // True once the server greeted the stream: every event emitted from then
  // on reaches it.
  bool WaitConnected(std::chrono::milliseconds timeout);
  // The first event from index `from` on that is named `name` and passes
  // `match`, with its index; nothing when none came within `timeout`.
  using Match = std::function<bool(const nlohmann::json& args)>;
  std::optional<std::pair<std::size_t, Event>> WaitFor(std::string_view name, std::size_t from,
                                                       std::chrono::milliseconds timeout,
                                                       const Match& match = nullptr);
  std::vector<Event> Events() const;
  // True once the server ended the stream.
  bool WaitEnded(std::chrono::milliseconds timeout);

 private:
  void read(const std::string& cookie);
  void take(std::string_view chunk);

  std::unique_ptr<httplib::Client> client_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::string pending_;
  std::vector<Event> events_;
  bool connected_ = false;
  bool ended_ = false;
  bool closing_ = false;
  std::thread reader_;  // joined by the destructor
};

}  // namespace tev::test
