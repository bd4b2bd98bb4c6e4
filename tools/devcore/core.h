// The running core: the current configuration and proxy table, the proxy
// listeners, connection accounting, the log hub and the controller, with the
// operations the controller exposes (patching settings, reloading the
// configuration, routing and dialing a connection).
//
// Lock order, outermost first: applyMu_ (one change of settings at a time),
// stateMu_ (the snapshot pointer), listenersMu_, then the locks inside
// ProxyTable, Tracker, TrackedConn and LogHub.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/shared_mutex.h"
#include "config.h"
#include "connections.h"
#include "inbound.h"
#include "log_hub.h"
#include "proxies.h"
#include "rules.h"

namespace devcore {

class Controller;

struct CoreOptions {
  std::string homeDir;
  std::string configPath;  // the file the core was started with ("" when given inline)
  std::optional<std::string> controllerOverride;  // -ext-ctl
  std::optional<std::string> secretOverride;      // -secret
};

// An immutable view of the configuration in force; replaced, never changed.
struct CoreState {
  Config cfg;
  std::shared_ptr<ProxyTable> table;
  std::vector<Rule> rules;
};

class Core final : public Dialer {
 public:
  explicit Core(CoreOptions opts);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Opens the listeners, then the controller. Any failure (a busy port) is
  // returned and leaves nothing running.
  tev::Status Start(Config cfg);
  // Closes everything and joins every thread. Idempotent.
  void Stop();

  std::shared_ptr<const CoreState> State() const;
  LogHub& Logs() { return logs_; }
  Tracker& Connections() { return tracker_; }
  // Ends when the core stops; long waits of controller handlers use it.
  const tev::Context& StopContext() const { return stopCtx_; }
  const CoreOptions& Options() const { return opts_; }

  // PATCH /configs: an error means the body was invalid and nothing changed.
  tev::Status Patch(const nlohmann::json& body);
  // PUT /configs: applies a parsed configuration.
  void Apply(Config cfg, bool force);
  // GET /configs
  nlohmann::ordered_json GeneralJson() const;

  std::expected<Outbound, ConnectError> Connect(const ConnMetadata& meta) override;

 private:
  std::shared_ptr<CoreState> makeState(Config cfg) const;
  void publish(std::shared_ptr<CoreState> next);
  tev::Status syncListeners(const Config& cfg, bool strict);
  void logWarnings(const Config& cfg);

  const CoreOptions opts_;
  LogHub logs_;
  Tracker tracker_;
  tev::Context stopCtx_;
  tev::CancelFunc stopCancel_;

  std::mutex applyMu_;
  mutable tev::SharedMutex stateMu_;  // guards state_
  std::shared_ptr<const CoreState> state_;
  mutable std::mutex listenersMu_;  // guards listeners_
  std::vector<std::unique_ptr<InboundServer>> listeners_;
  std::unique_ptr<Controller> controller_;
  bool stopped_ = false;
};

}  // namespace devcore
