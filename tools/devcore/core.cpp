/*
 * Holds the configuration-derived state as an immutable CoreState that is swapped under a shared
 * mutex, so the controller and connection setup read a snapshot without blocking one another.
 * Start, Patch and Apply serialize on applyMu_; each builds or copies a state, publishes it and
 * then brings the inbound listeners in line through syncListeners under listenersMu_. Connect runs
 * once per proxied connection: it picks a target from the mode and rules, resolves it through the
 * proxy table and dials with a fixed deadline, logging the outcome. Stop cancels the stop context
 * first, so blocked streams and delay tests return, and then shuts down log subscribers, tracked
 * connections, the controller and the listeners.
 */
#include "core.h"

#include "base/format.h"
#include "base/text.h"
#include "controller.h"
#include "outbound.h"

namespace devcore {
namespace {

// Each dial gets a deadline ten seconds from the moment Connect starts it.
constexpr auto kDialTimeout = std::chrono::seconds(10);

struct Wanted {
  InboundKind kind;
  std::uint16_t port;
};

std::vector<Wanted> wantedListeners(const Config& c) {
  // A port of zero means no listener of that kind. The order is mixed, then HTTP, then SOCKS.
  std::vector<Wanted> out;
  if (c.mixedPort) out.push_back({InboundKind::Mixed, c.mixedPort});
  if (c.port) out.push_back({InboundKind::Http, c.port});
  if (c.socksPort) out.push_back({InboundKind::Socks, c.socksPort});
  return out;
}

// Reads an optional field of a PATCH body; a value of the wrong type is an error.
template <typename T>
tev::Status field(const nlohmann::json& body, const char* key, std::optional<T>& out) {
  // A missing or null key leaves `out` untouched. Every type other than bool and text must be a
  // JSON integer, so a float such as 7890.0 is refused.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return tev::Fail(tev::Errorf("%s: not a boolean", key));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return tev::Fail(tev::Errorf("%s: not a text", key));
  } else {
    if (!it->is_number_integer()) return tev::Fail(tev::Errorf("%s: not an integer", key));
  }
  out = it->get<T>();
  return {};
}

tev::Status patchPort(const nlohmann::json& body, const char* key, std::uint16_t& port) {
  // Zero is accepted and turns the listener off. For example, -1 and 70000 are out of range and
  // leave the port unchanged.
  std::optional<long long> v;
  if (auto st = field(body, key, v); !st) return st;
  if (!v) return {};
  if (*v < 0 || *v > 65535) return tev::Fail(tev::Errorf("%s: out of range", key));
  port = static_cast<std::uint16_t>(*v);
  return {};
}

tev::Status patchTun(const nlohmann::json& body, TunSpec& tun) {
  auto it = body.find("tun");
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_object()) return tev::Fail("tun: not an object");
  std::optional<bool> enable, autoRoute, autoDetect, strict;
  std::optional<std::string> stack, device;
  std::optional<long long> mtu;
  // Every field is read before any of them is applied, so an invalid field returns here and leaves
  // `tun` untouched.
  for (auto st :
       {field(*it, "enable", enable), field(*it, "auto-route", autoRoute),
        field(*it, "auto-detect-interface", autoDetect), field(*it, "strict-route", strict),
        field(*it, "stack", stack), field(*it, "device", device), field(*it, "mtu", mtu)}) {
    if (!st) return st;
  }
  if (stack) {
    // The stack is matched in lowercase, and the lowercase form is what gets stored.
    std::string s = tev::ToLowerASCII(*stack);
    if (!AcceptedTunStacks().contains(s)) return tev::Fail("tun: invalid tun stack");
    tun.stack = s;
  }
  if (enable) tun.enable = *enable;
  if (autoRoute) tun.autoRoute = *autoRoute;
  if (autoDetect) tun.autoDetectInterface = *autoDetect;
  if (strict) tun.strictRoute = *strict;
  if (device) tun.device = *device;
  // The MTU is stored as given, with no range check.
  if (mtu) tun.mtu = static_cast<int>(*mtu);
  return {};
}

// One name prints alone; for more, the last name is followed by the first in brackets. For
// example, {"A", "B", "C"} gives "C[A]".
std::string chainText(const std::vector<std::string>& chains) {
  if (chains.empty()) return "";
  if (chains.size() == 1) return chains.front();
  return chains.back() + "[" + chains.front() + "]";
}

}  // namespace

// The stop context exists before the controller, whose handlers wait on it.
Core::Core(CoreOptions opts) : opts_(std::move(opts)) {
  auto [ctx, cancel] = tev::WithCancel(tev::Context::Background());
  stopCtx_ = std::move(ctx);
  stopCancel_ = std::move(cancel);
  controller_ = std::make_unique<Controller>(*this);
}

Core::~Core() { Stop(); }

// The returned pointer keeps this state alive even after a later publish replaces it.
std::shared_ptr<const CoreState> Core::State() const {
  std::shared_lock lock(stateMu_);
  return state_;
}

std::shared_ptr<CoreState> Core::makeState(Config cfg) const {
  auto st = std::make_shared<CoreState>();
  st->table = std::make_shared<ProxyTable>(cfg);
  for (const std::string& line : cfg.rules) {
    auto r = ParseRule(line);
    // ParseRule's result is nested; only lines that give both a value and a rule are kept.
    if (r && *r) st->rules.push_back(std::move(**r));  // checked when the file was read
  }
  st->cfg = std::move(cfg);
  return st;
}

void Core::publish(std::shared_ptr<CoreState> next) {
  // The new log level is set before the state swap, so log lines about the new state already
  // follow its level.
  logs_.SetLevel(next->cfg.logLevel);
  std::unique_lock lock(stateMu_);
  state_ = std::move(next);
}

void Core::logWarnings(const Config& cfg) {
  for (const std::string& w : cfg.warnings) logs_.Warnf("%s", w);
  if (cfg.tun.enable)
    logs_.Warnf("TUN is enabled in the configuration; devcore opens no TUN device");
  if (cfg.dns.enable) logs_.Warnf("DNS is enabled in the configuration; devcore serves no DNS");
}

tev::Status Core::Start(Config cfg) {
  std::lock_guard apply(applyMu_);
  // The command-line overrides win over the file.
  if (opts_.controllerOverride) cfg.externalController = *opts_.controllerOverride;
  if (opts_.secretOverride) cfg.secret = *opts_.secretOverride;
  logs_.SetLevel(cfg.logLevel);
  logs_.Infof("Start initial configuration in progress");
  logWarnings(cfg);
  publish(makeState(cfg));
  // Strict mode makes a listener that fails to start abort Start, before the controller is
  // started.
  if (auto st = syncListeners(cfg, true); !st) return st;
  if (!cfg.externalController.empty()) {
    if (auto st = controller_->Start(cfg.externalController); !st) {
      return tev::Fail(tev::Errorf("External controller listen error: %w", st.error()));
    }
  }
  logs_.Infof("Initial configuration complete");
  return {};
}

void Core::Stop() {
  {
    std::lock_guard apply(applyMu_);
    // Checked and set under applyMu_ so that a second Stop, or one that races it, does nothing;
    // the lock is released before teardown.
    if (stopped_) return;
    stopped_ = true;
  }
  // Cancelling first wakes the /logs, /traffic, /memory and delay handlers, so the controller's
  // join below can finish.
  stopCancel_();
  logs_.CloseAll();
  tracker_.CloseAll();
  controller_->Stop();
  std::vector<std::unique_ptr<InboundServer>> listeners;
  {
    std::lock_guard lock(listenersMu_);
    // The listeners are moved out under the lock and destroyed outside it, so listenersMu_ is not
    // held while they join their connections.
    listeners.swap(listeners_);
  }
  listeners.clear();  // each one stops and joins its connections
}

tev::Status Core::syncListeners(const Config& cfg, bool strict) {
  std::string host = ListenHost(cfg);
  std::vector<Wanted> wanted = wantedListeners(cfg);
  std::lock_guard lock(listenersMu_);
  // Drops each listener whose host changed or whose kind and port are no longer wanted. For
  // example, a mixed listener on 7890 after mixed-port becomes 7891 is removed here and started
  // again below on 7891.
  std::erase_if(listeners_, [&](const std::unique_ptr<InboundServer>& l) {
    bool keep =
        l->Host() == host && std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& w) {
          return w.kind == l->Kind() && w.port == l->Port();
        });
    return !keep;  // the unique_ptr's destructor stops it
  });
  for (const Wanted& w : wanted) {
    // Matching on kind alone is enough, because the erase above has already removed every listener
    // on a wrong port.
    bool running = std::any_of(listeners_.begin(), listeners_.end(),
                               [&](const auto& l) { return l->Kind() == w.kind; });
    if (running) continue;
    auto server = std::make_unique<InboundServer>(w.kind, *this, tracker_, logs_);
    if (auto st = server->Start(host, w.port); !st) {
      auto err = tev::Errorf("Start %s server error: %w", InboundServer::Label(w.kind), st.error());
      // In strict mode the first failure returns, and listeners already started stay running.
      // Otherwise the kind stays absent, and GeneralJson reports its port as 0.
      if (strict) return tev::Fail(err);
      logs_.Errorf("%s", err.Text());
      continue;
    }
    logs_.Infof("%s proxy listening at: %s", InboundServer::Label(w.kind),
                net::JoinHostPort(host, server->Port()));
    listeners_.push_back(std::move(server));
  }
  return {};
}

tev::Status Core::Patch(const nlohmann::json& body) {
  if (!body.is_object()) return tev::Fail("not an object");
  std::lock_guard apply(applyMu_);
  auto cur = State();
  // Changes go to a copy of the current config; a failure anywhere below discards the copy, so the
  // published state stays as it was.
  Config cfg = cur->cfg;
  std::optional<std::string> mode, level, bind;
  std::optional<bool> allowLan, ipv6;
  // Every read in the list runs before the loop, and the first failure in list order is the one
  // returned.
  for (auto st : {field(body, "mode", mode), field(body, "log-level", level),
                  field(body, "bind-address", bind), field(body, "allow-lan", allowLan),
                  field(body, "ipv6", ipv6), patchPort(body, "port", cfg.port),
                  patchPort(body, "socks-port", cfg.socksPort),
                  patchPort(body, "mixed-port", cfg.mixedPort), patchTun(body, cfg.tun)}) {
    if (!st) return st;
  }
  if (mode) {
    auto m = ParseMode(*mode);
    if (!m) return tev::Fail("mode: invalid mode");
    cfg.mode = *m;
  }
  if (level) {
    auto l = ParseLevel(*level, true);
    if (!l) return tev::Fail("log-level: invalid level");
    cfg.logLevel = *l;
  }
  if (bind) cfg.bindAddress = *bind;
  if (allowLan) cfg.allowLan = *allowLan;
  if (ipv6) cfg.ipv6 = *ipv6;
  // The copied state shares the current proxy table pointer and rules; only the config differs.
  auto next = std::make_shared<CoreState>(*cur);
  next->cfg = cfg;
  publish(next);
  // Mode changes are logged only when the body set a mode, even if it is the same mode.
  if (mode) logs_.Infof("Mode changed to %s", ModeName(cfg.mode));
  (void)syncListeners(cfg, false);
  return {};
}

void Core::Apply(Config cfg, bool force) {
  std::lock_guard apply(applyMu_);
  auto cur = State();
  // Overrides are applied again, so a new file cannot replace the command-line secret or
  // controller address.
  if (opts_.secretOverride) cfg.secret = *opts_.secretOverride;
  if (opts_.controllerOverride) cfg.externalController = *opts_.controllerOverride;
  if (cfg.externalController != cur->cfg.externalController) {
    logs_.Warnf("external-controller changes take effect when the core restarts");
    // The controller keeps its address, because a new one only takes effect when the core
    // restarts.
    cfg.externalController = cur->cfg.externalController;
  }
  if (!force) {
    // Without force the listeners stay as they are, as in the real core.
    cfg.port = cur->cfg.port;
    cfg.socksPort = cur->cfg.socksPort;
    cfg.mixedPort = cur->cfg.mixedPort;
    cfg.allowLan = cur->cfg.allowLan;
    cfg.bindAddress = cur->cfg.bindAddress;
  }
  logWarnings(cfg);
  auto next = makeState(std::move(cfg));
  // Runs before publish, so the new table is complete before any reader can reach it.
  next->table->AdoptSelections(*cur->table);
  publish(next);
  // Only a forced apply touches the listeners, and a failure there is logged, not returned.
  if (force) (void)syncListeners(next->cfg, false);
  logs_.Infof("Configuration applied: %d proxies, %d groups, %d rules", next->cfg.proxies.size(),
              next->cfg.groups.size(), next->rules.size());
}

nlohmann::ordered_json Core::GeneralJson() const {
  auto st = State();
  const Config& c = st->cfg;
  // The index is the InboundKind value, so only kinds that actually listen report a port and every
  // other kind reports 0.
  std::uint16_t ports[3] = {0, 0, 0};  // mixed, http, socks: what really listens
  {
    std::lock_guard lock(listenersMu_);
    for (const auto& l : listeners_) ports[static_cast<int>(l->Kind())] = l->Port();
  }
  nlohmann::ordered_json tun = {{"enable", c.tun.enable},
                                {"device", c.tun.device},
                                {"stack", c.tun.stack},
                                {"dns-hijack", c.tun.dnsHijack},
                                {"auto-route", c.tun.autoRoute},
                                {"auto-detect-interface", c.tun.autoDetectInterface},
                                {"mtu", c.tun.mtu},
                                {"gso", c.tun.gso},
                                {"strict-route", c.tun.strictRoute}};
  // Features devcore does not serve are reported with fixed values.
  return {{"port", ports[1]},
          {"socks-port", ports[2]},
          {"redir-port", 0},
          {"tproxy-port", 0},
          {"mixed-port", ports[0]},
          {"tun", tun},
          {"authentication", nlohmann::ordered_json::array()},
          {"skip-auth-prefixes", nlohmann::ordered_json::array()},
          {"lan-allowed-ips", {"0.0.0.0/0", "::/0"}},
          {"lan-disallowed-ips", nlohmann::ordered_json::array()},
          {"allow-lan", c.allowLan},
          {"bind-address", c.bindAddress},
          {"inbound-tfo", false},
          {"inbound-mptcp", false},
          {"mode", ModeName(c.mode)},
          {"unified-delay", c.unifiedDelay},
          {"log-level", LevelName(c.logLevel)},
          {"ipv6", c.ipv6},
          {"interface-name", ""},
          {"routing-mark", 0},
          {"geo-auto-update", false},
          {"geo-update-interval", 24},
          {"geodata-mode", false},
          {"tcp-concurrent", c.tcpConcurrent},
          {"find-process-mode", "off"},
          {"sniffing", false}};
}

std::expected<Outbound, ConnectError> Core::Connect(const ConnMetadata& meta) {
  // One snapshot of the state serves the whole decision, so a concurrent Apply cannot mix two
  // configs for one connection.
  auto st = State();
  Destination dest{meta.host, meta.destinationIP, meta.destinationPort};
  // The resolver gives an empty list when resolution fails, and Decide receives that empty list.
  Decision d = Decide(st->cfg.mode, st->rules, dest, [](const std::string& host) {
    auto ips = net::Resolve(host);
    return ips ? *ips : std::vector<std::string>{};
  });
  // The host name is preferred, and the destination IP is used when no host name is known.
  std::string hostKey = meta.host.empty() ? meta.destinationIP : meta.host;
  std::string src = net::JoinHostPort(meta.sourceIP, meta.sourcePort);
  std::string dst = net::JoinHostPort(hostKey, meta.destinationPort);
  auto route = st->table->Resolve(d.target, hostKey);
  if (!route) {
    logs_.Errorf("[TCP] %s --> %s: proxy %s not found", src, dst, d.target);
    return std::unexpected(ConnectError::Failed);
  }
  // A matched rule reads as "match R(p)", or as "match R" with no payload. With no rule, Rule mode
  // says "doesn't match any rule" and every other mode leaves the text empty.
  std::string how =
      d.rule.empty() ? (st->cfg.mode == Mode::Rule ? "doesn't match any rule" : "")
                     : "match " + d.rule + (d.rulePayload.empty() ? "" : "(" + d.rulePayload + ")");
  // A route that cannot be dialed is rejected unless its kind is Node.
  if (!CanDial(*route) && route->kind != EntryKind::Node) {
    logs_.Infof("[TCP] %s --> %s %s using %s: rejected", src, dst, how, chainText(route->chains));
    return std::unexpected(ConnectError::Rejected);
  }
  auto stream = DialRoute(*st->table, *route, hostKey, meta.destinationPort,
                          std::chrono::steady_clock::now() + kDialTimeout);
  if (!stream) {
    // An empty description is logged as "mode".
    logs_.Warnf("[TCP] dial %s (%s) %s --> %s error: %s", d.target, how.empty() ? "mode" : how, src,
                dst, stream.error().Text());
    return std::unexpected(ConnectError::Failed);
  }
  // When there is no rule text, the log names the decided target instead of the chain.
  if (how.empty()) {
    logs_.Infof("[TCP] %s --> %s using %s", src, dst, d.target);
  } else {
    logs_.Infof("[TCP] %s --> %s %s using %s", src, dst, how, chainText(route->chains));
  }
  return Outbound{std::move(*stream), route->chains, d.rule, d.rulePayload};
}

}  // namespace devcore
