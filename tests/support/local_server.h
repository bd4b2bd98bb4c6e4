// A cpp-httplib server on a loopback address for tests and benchmarks: its
// routes and options are set on Http() first, then Start binds it (to a
// port the system picks unless one is named) and serves from a thread of its
// own until Stop or the destructor. With OpenSSL in cpp-httplib (not in the
// Windows build) it may serve https with a certificate and its key.
// Header-only: the benchmarks use it without the test library.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace tev::test {

class LocalServer {
 public:
  LocalServer() : svr_(std::make_unique<httplib::Server>()) {}
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  struct Tls {
    std::filesystem::path cert, key;  // PEM files
  };
  explicit LocalServer(const Tls& tls)
      : svr_(std::make_unique<httplib::SSLServer>(tls.cert.string().c_str(),
                                                  tls.key.string().c_str())),
        scheme_("https") {}
#endif
  ~LocalServer() { Stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Routes and options; set them before Start.
  httplib::Server& Http() { return *svr_; }

  // Binds to `host` at `port` (0: one the system picks) and serves once the
  // accept loop runs; false when nothing could listen there (or the TLS
  // certificate did not load).
  bool Start(const std::string& host = "127.0.0.1", int port = 0) {
    host_ = host;
    if (!svr_->is_valid()) return false;
    if (port == 0) {
      port = svr_->bind_to_any_port(host);
    } else if (!svr_->bind_to_port(host, port)) {
      port = -1;
    }
    if (port <= 0) return false;
    port_ = port;
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    // A stop before the accept loop runs would be missed, and join would wait forever.
    while (!svr_->is_running()) std::this_thread::yield();
    return true;
  }
  // Ends the accept loop and waits for its thread; again is harmless.
  void Stop() {
    if (!thread_.joinable()) return;
    svr_->stop();
    thread_.join();
  }

  bool Up() const { return port_ > 0; }
  int Port() const { return port_; }
  // `path` on this server, by its address, or by `host` (a name its
  // certificate may or may not cover).
  std::string Url(const std::string& path) const { return UrlAt(host_, path); }
  std::string UrlAt(const std::string& host, const std::string& path) const {
    std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return scheme_ + "://" + shown + ":" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> svr_;
  std::string scheme_ = "http";
  std::string host_ = "127.0.0.1";
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tev::test
