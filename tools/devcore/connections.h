// Connection and traffic accounting: the live connections as /connections
// shows them (with real byte counters), the totals, and the per-second rates
// /traffic reports. Closing a connection from the controller shuts its
// sockets down, which wakes the relay that owns them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency.h"
#include "net.h"

namespace devcore {

struct ConnMetadata {
  std::string type;  // inbound: "HTTP", "HTTPS", "Socks5"
  std::string sourceIP;
  std::uint16_t sourcePort = 0;
  std::string destinationIP;
  std::uint16_t destinationPort = 0;
  std::string host;
  std::string inboundName;
  std::string inboundIP;
  std::uint16_t inboundPort = 0;
};

class Tracker;

class TrackedConn {
 public:
  TrackedConn(std::string id, ConnMetadata meta, std::vector<std::string> chains, std::string rule,
              std::string rulePayload);

  const std::string& Id() const { return id_; }
  void CountUp(std::int64_t n);
  void CountDown(std::int64_t n);
  // Shuts the attached sockets down; the relay then ends.
  void Close();
  bool Closed() const { return closed_.load(); }
  nlohmann::ordered_json ToJson() const;

 private:
  friend class Tracker;
  const std::string id_;
  const ConnMetadata meta_;
  const std::vector<std::string> chains_;
  const std::string rule_, rulePayload_;
  const std::chrono::system_clock::time_point start_;
  std::atomic<std::int64_t> up_{0}, down_{0};
  std::atomic<bool> closed_{false};
  Tracker* tracker_ = nullptr;
  std::mutex mu_;  // guards sockets_; taken after Tracker::mu_
  std::vector<net::Socket*> sockets_;
};

class Tracker {
 public:
  Tracker();
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Registers a connection whose relay uses `a` and `b` until Finish().
  std::shared_ptr<TrackedConn> Open(ConnMetadata meta, std::vector<std::string> chains,
                                    std::string rule, std::string rulePayload, net::Socket& a,
                                    net::Socket& b);
  // Unregisters; after this the connection's sockets are never touched again.
  void Finish(const std::shared_ptr<TrackedConn>& c);

  bool Close(const std::string& id);
  void CloseAll();
  std::size_t Count() const;

  struct Rates {
    std::int64_t up = 0, down = 0, upTotal = 0, downTotal = 0;
  };
  Rates Now() const;
  nlohmann::ordered_json Snapshot() const;

  void AddUp(std::int64_t n) { upTotal_.fetch_add(n); }
  void AddDown(std::int64_t n) { downTotal_.fetch_add(n); }

 private:
  void sample();

  mutable std::mutex mu_;  // guards conns_; taken before TrackedConn::mu_
  std::map<std::string, std::shared_ptr<TrackedConn>> conns_;
  std::atomic<std::int64_t> upTotal_{0}, downTotal_{0};
  std::atomic<std::int64_t> upRate_{0}, downRate_{0};
  std::int64_t lastUp_ = 0, lastDown_ = 0;  // touched by the sampler only
  tev::Ticker sampler_;                     // last: stopped first
};

// The resident memory of this process in bytes, 0 when unknown.
std::uint64_t ProcessMemory();

}  // namespace devcore
