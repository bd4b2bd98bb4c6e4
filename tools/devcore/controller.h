// The controller API on `external-controller`, answering as the real core
// does: bearer-secret authentication (checked after CORS preflight), JSON
// bodies ending in a newline, `{"message": …}` errors with the core's texts
// and status codes, and /logs, /traffic and /memory as newline-delimited
// JSON streams that send no headers before their first item.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace devcore {

class Core;

// The version devcore reports: DEVCORE_VERSION when set, else its own.
std::string Version();

class Controller {
 public:
  explicit Controller(Core& core);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Binds `address` (host:port; port 0 picks one), logs where it listens and
  // serves on a thread of its own.
  tev::Status Start(const std::string& address);
  // Stops serving and joins every thread of the server. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devcore
