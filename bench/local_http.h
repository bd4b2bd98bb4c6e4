// What the download figures share: an HTTP server on 127.0.0.1 in this
// process (cpp-httplib, a thread of its own) and the median of a run's
// samples.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tev::bench {

class LocalServer {
 public:
  using Handler = httplib::Server::Handler;

  explicit LocalServer(Handler handler) {
    svr_.Get(".*", std::move(handler));
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::yield();
  }
  ~LocalServer() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  bool Up() const { return port_ > 0; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
};

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace tev::bench
