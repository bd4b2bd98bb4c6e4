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
#include <mutex>
#include <string>

#include "support/local_server.h"

namespace tev::test {

class EchoServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit EchoServer(const std::string& host = "127.0.0.1") {
    server_.Http().new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.Http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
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
    server_.Start(host);
  }

  // Held answers are let go first: the server's threads end before the
  // maps they read.
  ~EchoServer() {
    Release();
    server_.Stop();
  }

  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // False when nothing could listen on the address (no IPv6 loopback).
  bool Up() const { return server_.Up(); }
  int Port() const { return server_.Port(); }
  std::string Url(const std::string& path) const { return server_.Url(path); }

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
  LocalServer server_;
  mutable std::mutex mu_;  // guards the maps and released_
  std::condition_variable cv_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
  bool released_ = false;
};

}  // namespace tev::test
