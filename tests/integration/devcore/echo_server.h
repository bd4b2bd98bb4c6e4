// An HTTP server on one loopback address (127.0.0.1 or ::1) whose answers a
// test sets path by path while it runs, counting the requests of each path:
// a fixed text, the client's own address (an address-echo service), or an
// answer held back until the test releases it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tev::test {

class EchoServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit EchoServer(std::string host = "127.0.0.1")
      : host_(std::move(host)), svr_(std::make_unique<httplib::Server>()) {
    svr_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    svr_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        ++hits_[req.path];
        auto it = routes_.find(req.path);
        if (it != routes_.end()) h = it->second;
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
      }
    });
    int port = svr_->bind_to_any_port(host_);
    if (port <= 0) return;
    port_ = port;
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    while (!svr_->is_running()) std::this_thread::yield();
  }

  ~EchoServer() {
    Release();
    svr_->stop();
    if (thread_.joinable()) thread_.join();
  }

  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // False when nothing could listen on the address (no IPv6 loopback).
  bool Up() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const {
    std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  void Answer(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(h);
  }
  // `body` as it is, with `status`.
  void Say(const std::string& path, std::string body, int status = 200) {
    Answer(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/plain");
    });
  }
  // The address the request came from.
  void EchoAddress(const std::string& path) {
    Answer(path, [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr + "\n", "text/plain");
    });
  }
  // `body`, once the test calls Release() (or after a minute).
  void Hold(const std::string& path, std::string body) {
    Answer(path, [this, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
      res.set_content(body, "text/plain");
    });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // How many requests for `path` have arrived so far.
  int Hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int TotalHits() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [path, count] : hits_) n += count;
    return n;
  }

 private:
  std::string host_;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards the maps and released_
  std::condition_variable cv_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
  bool released_ = false;
};

}  // namespace tev::test
