// The local proxy listeners: `mixed-port` (HTTP and SOCKS5 on one port),
// `port` (HTTP only) and `socks-port` (SOCKS5 only). HTTP clients use CONNECT
// or send absolute-URI requests (forwarded with `Connection: close`, one
// request per connection); SOCKS5 clients use CONNECT without
// authentication (UDP ASSOCIATE and BIND are refused). Each accepted
// connection runs on a thread of the listener's task group, which Stop()
// shuts down and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/concurrency.h"
#include "connections.h"
#include "log_hub.h"
#include "outbound.h"

namespace devcore {

enum class InboundKind { Mixed, Http, Socks };

struct Outbound {
  Stream stream;
  std::vector<std::string> chains;
  std::string rule, rulePayload;
};

enum class ConnectError { Rejected, Failed };

// Routes and dials one accepted connection; implemented by the core.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual std::expected<Outbound, ConnectError> Connect(const ConnMetadata& meta) = 0;
};

class InboundServer {
 public:
  // More concurrent connections than this wait in the listen backlog.
  static constexpr int kMaxConnections = 2048;

  InboundServer(InboundKind kind, Dialer& dialer, Tracker& tracker, LogHub& log);
  ~InboundServer();
  InboundServer(const InboundServer&) = delete;
  InboundServer& operator=(const InboundServer&) = delete;

  tev::Status Start(const std::string& host, std::uint16_t port);
  // Closes the listener and every connection it accepted, and joins them.
  void Stop();

  InboundKind Kind() const { return kind_; }
  const std::string& Host() const { return host_; }
  std::uint16_t Port() const { return port_; }
  // "Mixed(http+socks)", "HTTP", "SOCKS"
  static std::string_view Label(InboundKind kind);

 private:
  void acceptLoop(const tev::Context& ctx);
  void serve(net::Socket client, const tev::Context& ctx);
  void serveSocks(net::Socket& client, net::BufferedReader& in, ConnMetadata meta,
                  const tev::Context& ctx);
  void serveHttp(net::Socket& client, net::BufferedReader& in, ConnMetadata meta,
                 const tev::Context& ctx);
  void relay(net::Socket& client, Outbound& out, const ConnMetadata& meta,
             const std::string& toRemote, const tev::Context& ctx);

  const InboundKind kind_;
  Dialer& dialer_;
  Tracker& tracker_;
  LogHub& log_;
  std::string host_;
  std::uint16_t port_ = 0;
  net::Socket listener_;
  std::atomic<int> active_{0};
  std::mutex clientsMu_;  // guards clients_ and stopping_; taken alone
  std::set<net::Socket*> clients_;
  bool stopping_ = false;
  tev::TaskGroup tasks_;  // last: joined first
};

}  // namespace devcore
