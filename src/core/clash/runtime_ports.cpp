// The core's proxy port and controller address: chosen once per process so
// that the system proxy and the controller client keep pointing at the same
// place across restarts and reloads.
#include <charconv>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/format.h"
#include "base/shared_mutex.h"
#include "base/text.h"
#include "core/clash/internal.h"
#include "core/clash/runtime_config.h"
#include "core/logger/logger.h"
#include "core/sys/net.h"

namespace tev::clash {
namespace {

constexpr std::string_view kDefaultController = "127.0.0.1:9090";

// The resolved ports and the core's running check. `mu` is the port lock,
// taken inside the build lock; the running check is called under it, so it
// must only read a flag and never lock anything.
struct PortState {
  SharedMutex mu;
  int port = 0;
  std::string controller;
  std::function<bool()> coreRunning;
};

PortState& portState() {
  static PortState state;
  return state;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host:port part of a URL: after the scheme, before any path, query or
// fragment, without user information.
std::string_view urlHost(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

std::string checkedHost(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" ? "127.0.0.1" : host;
}

// Busy when a listener cannot be opened on the host or on every interface.
bool portBusy(const std::string& host, int port) {
  return !sys::CanListenTCP(host, port) || !sys::CanListenTCP("0.0.0.0", port);
}

// A core that just stopped may still hold its ports for a moment; the kept
// ports are only useful once it has let go of them. A zero proxy port (the
// port-only mode, whose port is the setting's own) is not waited for.
void waitForRelease(int port, const std::string& controller) {
  std::string host, portText;
  int ctrlPort = 0;
  if (detail::SplitHostPort(controller, host, portText)) ctrlPort = detail::PortNumber(portText);
  std::string ctrlHost = checkedHost(host);
  for (int i = 0; i < 60; ++i) {
    bool free = (port == 0 || sys::CanListenTCP("127.0.0.1", port)) &&
                (ctrlPort == 0 || sys::CanListenTCP(ctrlHost, ctrlPort));
    if (free) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int freeProxyPort(int want, const std::set<int>& reserved) {
  if (want == 0 || !portBusy("127.0.0.1", want)) return want;
  int alt = detail::pickFreePort("127.0.0.1", want + 1, reserved);
  logger::Warnf("порт прокси %d занят другим процессом, используем %d", want, alt);
  return alt;
}

// The port of a controller address; 0 when it names none.
int controllerPort(const std::string& address) {
  std::string host, portText;
  if (!detail::SplitHostPort(NormalizeControllerHostPort(address), host, portText)) return 0;
  return detail::PortNumber(portText);
}

// A port another listener of ours is to open counts as busy even while
// nothing listens on it yet.
std::string freeController(const std::string& want, const std::set<int>& reserved) {
  std::string address = NormalizeControllerHostPort(want);
  std::string host, portText;
  if (!detail::SplitHostPort(address, host, portText)) return address;
  int port = detail::PortNumber(portText);
  std::string check = checkedHost(host);
  if (port == 0 || (!reserved.contains(port) && !portBusy(check, port))) return address;
  int alt = detail::pickFreePort(check, port + 1, reserved);
  logger::Warnf("порт API %d занят другим процессом, используем %d", port, alt);
  return joinHostPort(host, std::to_string(alt));
}

}  // namespace

std::string NormalizeControllerHostPort(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::string(kDefaultController);
  if (allDigits(t)) return "127.0.0.1:" + std::string(t);
  if (t.find("://") != std::string_view::npos) t = urlHost(t);
  std::string host, port;
  if (!detail::SplitHostPort(t, host, port) || host.empty() || port.empty()) {
    return std::string(kDefaultController);
  }
  return joinHostPort(host, port);
}

Status ValidateNetworkConfig(const NetworkConfig& c) {
  if (c.mixedPort < 0 || c.mixedPort > 65535) {
    return Fail(Errorf("смешанный порт %d вне допустимого диапазона 0–65535", c.mixedPort));
  }
  if (c.port < 0 || c.port > 65535) {
    return Fail(Errorf("HTTP-порт %d вне допустимого диапазона 0–65535", c.port));
  }
  if (c.tcpKeepAliveInterval < 0) {
    return Fail(
        Errorf("интервал keep-alive %d: нужно число секунд не меньше 0", c.tcpKeepAliveInterval));
  }
  std::string_view t = TrimSpace(c.externalController);
  if (t.empty()) return {};  // the default address
  std::string host, port = std::string(t);
  if (!allDigits(t)) {
    std::string_view hp = t.find("://") != std::string_view::npos ? urlHost(t) : t;
    if (!detail::SplitHostPort(hp, host, port) || host.empty()) port.clear();
  }
  if (!allDigits(port) || detail::PortNumber(port) == 0) {
    return Fail(
        Errorf("адрес API %q: нужен вид хост:порт с портом от 1 до 65535", c.externalController));
  }
  return {};
}

void SetCoreRunningCheck(std::function<bool()> isRunning) {
  PortState& st = portState();
  std::unique_lock lock(st.mu);
  st.coreRunning = std::move(isRunning);
}

int EffectiveProxyPort() {
  PortState& st = portState();
  std::shared_lock lock(st.mu);
  return st.port;
}

int GetProxyPort() {
  if (int port = EffectiveProxyPort(); port != 0) return port;
  Result<NetworkConfig> net = GetNetworkConfig();
  if (!net) return 7890;
  if (net->mixedPort != 0) return net->mixedPort;
  if (net->port != 0) return net->port;
  return 7890;
}

namespace detail {

// Go's net.SplitHostPort: "host:port" or "[v6 host]:port", the port required.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  std::string_view h, p;
  if (hp.starts_with('[')) {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return false;
    h = hp.substr(1, end - 1);
    p = hp.substr(end + 2);
  } else {
    std::size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = hp.substr(0, colon);
    p = hp.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
  }
  if (h.find_first_of("[]") != std::string_view::npos ||
      p.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  host = std::string(h);
  port = std::string(p);
  return true;
}

int PortNumber(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) {
    return 0;
  }
  return value;
}

int pickFreePort(std::string_view host, int start, const std::set<int>& reserved) {
  for (int p = start; p < start + 30 && p < 65535; ++p) {
    if (!reserved.contains(p) && sys::CanListenTCP(host, p)) return p;
  }
  if (std::optional<int> assigned = sys::SystemAssignedTCPPort(host)) return *assigned;
  return start;
}

ResolvedPorts resolveRuntimePorts(int wantPort, const std::string& wantController,
                                  const std::set<int>& reserved) {
  PortState& st = portState();
  std::unique_lock lock(st.mu);
  // The controller is resolved once whatever the proxy port is: in the
  // port-only mode (no proxy port of our own) a second resolution would
  // find our running core on it and move the controller away from it.
  if (!st.controller.empty() && !(st.coreRunning && st.coreRunning())) {
    waitForRelease(st.port, st.controller);
  }
  if (st.port == 0) {
    // A substitute for a busy proxy port never lands on the controller's.
    std::set<int> taken = reserved;
    int ctrl = controllerPort(st.controller.empty() ? wantController : st.controller);
    if (ctrl != 0 && ctrl != wantPort) taken.insert(ctrl);
    st.port = freeProxyPort(wantPort, taken);
  }
  if (st.controller.empty()) {
    std::set<int> taken = reserved;
    if (st.port != 0) taken.insert(st.port);
    st.controller = freeController(wantController, taken);
  }
  return {st.port, st.controller};
}

void resetResolvedPorts() {
  PortState& st = portState();
  std::unique_lock lock(st.mu);
  st.port = 0;
  st.controller.clear();
}

}  // namespace detail
}  // namespace tev::clash
