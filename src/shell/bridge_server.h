// BridgeServer: the page's only door into the application.
//
// An HTTP server on 127.0.0.1 and an ephemeral port that
//   serves the page's files                 GET  /, /index.html, /assets/...
//   runs facade methods                     POST /api/call/<Method>  body: JSON array
//                                           -> {"result": ...} or {"error": "text"}
//   streams events as Server-Sent Events    GET  /api/events
//                                           ("event: <name>", "data: <JSON array>")
//
// Anything on the machine can reach a loopback port, and any web page the
// user opens can make the browser send requests to it, so every request must
// pass all of these checks before anything else happens:
//   - a per-run random token: handed to the window once in the start URL
//     (/auth?token=...), which answers with an HttpOnly SameSite=Strict
//     cookie and sends the window on to "/"; every later request must carry
//     that cookie (pages of other sites never get it);
//   - the Host header is exactly 127.0.0.1:<port>, so that a DNS-rebinding
//     name that resolves to 127.0.0.1 gets nowhere;
//   - an Origin header, when present, is our own, and Sec-Fetch-Site, when
//     present, is same-origin or none;
//   - calls are JSON (application/json), which no cross-site form can send.
// A refused request gets 403 and reaches no handler. The token is never
// written to a log; it appears only in the start URL that the caller hands
// to the window (or prints for --headless).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shell/assets.h"

namespace tev::shell {

// Runs one facade method. Called on the server's worker threads, possibly
// several at once; an exception it lets out becomes the call's error.
class CallHandler {
 public:
  virtual ~CallHandler() = default;
  virtual Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& args) = 0;
};

struct BridgeOptions {
  CallHandler* handler = nullptr;  // required; must outlive the server
  AssetTable assets;
  std::string token;  // empty: 32 random bytes, hex
  int workerThreads = 16;
};

class BridgeServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts serving.
  static Result<std::unique_ptr<BridgeServer>> Start(BridgeOptions options);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>", the only origin the server accepts.
  std::string Origin() const;
  // The URL that lets a window in: Origin() + "/auth?token=<token>".
  std::string StartURL() const;
  // The name of the session cookie (per port: cookies ignore the port).
  std::string CookieName() const;

  // Sends an event to every open stream; never blocks.
  void Emit(std::string_view name, const nlohmann::json& args);
  // `argsJson`: the arguments as a compact JSON array, already written out.
  void EmitSerialized(std::string_view name, std::string_view argsJson);
  std::size_t StreamCount() const;

  // Ends the event streams, stops accepting, waits for running requests.
  // Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tev::shell
