// What the devcore suite needs around the process under test: starting
// devcore on free ports with a configuration, an HTTP client (libcurl) for its
// controller and through its proxy port, an origin HTTP server on 127.0.0.1,
// and a raw socket for checks libcurl would hide (when headers arrive).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net.h"
#include "support/process.h"
#include "support/test_support.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tev::test {

class LocalServer;  // support/local_server.h
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A port that was free a moment ago (bound on 127.0.0.1, then released).
std::uint16_t FreePort();
std::string Base64(std::string_view in);
std::string PathEscape(std::string_view in);

struct HttpReply {
  long status = 0;  // 0: no answer (see error)
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;
  Json json() const { return Json::parse(body, nullptr, false); }
};

struct RequestOptions {
  std::string method = "GET";
  std::string body;
  bool sendBody = false;  // send `body` even when it is empty
  std::vector<std::string> headers;
  std::string proxy;    // "http://127.0.0.1:port" or "socks5h://127.0.0.1:port"
  bool tunnel = false;  // CONNECT through an HTTP proxy
  long timeoutMs = 15000;
};

HttpReply Fetch(const std::string& url, const RequestOptions& o = {});

// Runs many requests at once on one libcurl multi handle.
std::vector<HttpReply> FetchAll(const std::vector<std::pair<std::string, RequestOptions>>& reqs);

// An origin server: GET/HEAD /generate_204 (204), /page (kPage), /bytes?n=N
// (N bytes), /slow?ms=N (answers after N ms), /endless?status=N (a body
// that never ends, with that status), /port (the client's port, so that
// connection reuse shows) and /slow-port (the same after 500 ms), plus
// the GET routes a test adds (patterns as httplib takes them). A kept-alive
// connection serves any number of requests.
class OriginServer {
 public:
  static const std::string kPage;
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using Routes = std::vector<std::pair<std::string, Handler>>;
  explicit OriginServer(const Routes& extra = {});
  ~OriginServer();
  std::uint16_t Port() const;
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<LocalServer> server_;
};

// A listening socket that accepts nothing and answers nothing: dials to it
// connect (the backlog takes them) and then hang.
class BlackHole {
 public:
  BlackHole();
  std::uint16_t Port() const { return port_; }

 private:
  devcore::net::Socket sock_;
  std::uint16_t port_ = 0;
};

struct RunResult {
  std::optional<int> code;
  std::string out, err;
};
// Runs devcore to its end (killed after `timeout`).
RunResult RunDevcore(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     std::chrono::milliseconds timeout = 20s);

struct DevcoreRun {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
// Runs several devcores side by side; the results in the same order.
std::vector<RunResult> RunDevcoreAll(const std::vector<DevcoreRun>& runs,
                                     std::chrono::milliseconds timeout = 20s);

class Devcore {
 public:
  struct Options {
    std::string secret = "s3cret";
    bool mixedPort = true;
    std::vector<std::pair<std::string, std::string>> env;
  };
  static constexpr const char* kDefaultBody = "";

  // Writes a configuration (mixed-port on a free port, the controller on
  // 127.0.0.1:0, the secret, log-level debug, then `body`) and starts devcore
  // with -d and -f; empty when it does not come up (the test has failed then).
  static std::unique_ptr<Devcore> Start(const std::string& body, const Options& opts);
  static std::unique_ptr<Devcore> Start(const std::string& body = "") { return Start(body, {}); }

  // A controller call with the right secret (or `auth` as the whole header).
  HttpReply Api(const std::string& method, const std::string& path, const std::string& body = "",
                std::optional<std::string> auth = std::nullopt) const;
  Json ApiJson(const std::string& path) const { return Api("GET", path).json(); }

  std::string ApiBase() const { return "http://127.0.0.1:" + std::to_string(apiPort_); }
  std::uint16_t ApiPort() const { return apiPort_; }
  std::uint16_t MixedPort() const { return mixedPort_; }
  std::string HttpProxy() const { return "http://127.0.0.1:" + std::to_string(mixedPort_); }
  std::string SocksProxy() const { return "socks5h://127.0.0.1:" + std::to_string(mixedPort_); }
  const std::string& Secret() const { return secret_; }
  std::filesystem::path ConfigPath() const { return dir_ / "config.yaml"; }
  const std::filesystem::path& Home() const { return dir_.path(); }
  ChildProcess& Process() { return *proc_; }
  // Rewrites the configuration file with the same listeners and a new body.
  void RewriteConfig(const std::string& body) const;
  // The number of the process's threads; -1 where that cannot be read.
  int ThreadCount() const;

 private:
  std::string header(const std::string& body) const;
  TempDir dir_;
  std::string secret_;
  std::uint16_t mixedPort_ = 0, apiPort_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

// A raw client connection for byte-level checks.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port);
  bool Connected() const { return sock_.Valid(); }
  bool Send(std::string_view data);
  // Whatever arrives within `wait` (at most until the peer closes).
  std::string ReadFor(std::chrono::milliseconds wait);
  // Reads until `needle` has arrived or `timeout` passes; everything read so far.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // Reads until at least `n` bytes are buffered or `timeout` passes; the buffer.
  std::string ReadAtLeast(std::size_t n, std::chrono::milliseconds timeout);
  // True once the peer has closed (within `timeout`).
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close() { sock_.Close(); }
  std::string& Buffer() { return buf_; }

 private:
  devcore::net::Socket sock_;
  std::string buf_;
  bool closed_ = false;
};

// The raw request that opens one of the controller's streams at `path`.
inline std::string StreamRequest(const Devcore& dc, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + dc.Secret() +
         "\r\n\r\n";
}

}  // namespace tev::test
