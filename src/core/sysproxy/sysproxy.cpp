/*
 * Switches the system proxy through the platform Internet settings and keeps a JSON marker in the
 * data directory holding the host and port this program set. Enable applies the settings, then
 * writes the marker. Disable switches to direct, then deletes it. ClearOwnedSystemProxy reads the
 * marker and disables only while the live settings still name that host:port. These three hold the
 * module mutex, while the two readers query the settings directly.
 */
#include "core/sysproxy/sysproxy.h"

#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "core/logger/logger.h"
#include "core/sys/internet_settings.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev::sysproxy {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Serialises Enable, Disable and Clear. Taken before the platform store's own
// lock; nothing else is locked while it is held.
std::mutex& moduleMu() {
  static std::mutex mu;
  return mu;
}

// What the marker names; its "enabledAt" member is written but never read back.
struct Marker {
  std::string host;
  int port = 0;
};

fs::path markerPath() { return DataDir() / kMarkerFile; }

// The marker counts only when it parses and names a host and a port.
std::optional<Marker> readMarker() {
  auto text = ReadFile(markerPath());
  if (!text) return std::nullopt;
  // Exceptions are off: malformed text gives a discarded value, which fails is_object.
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto host = doc.find("host");
  auto port = doc.find("port");
  if (host == doc.end() || !host->is_string() || port == doc.end() || !port->is_number_integer()) {
    return std::nullopt;
  }
  Marker m{host->get<std::string>(), 0};
  auto p = port->get<std::int64_t>();
  // Port must lie in 1..65535: 0 or 70000 means no marker.
  if (m.host.empty() || p <= 0 || p > 65535) return std::nullopt;
  m.port = static_cast<int>(p);
  return m;
}

void writeMarker(std::string_view host, int port) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  json doc = {{"host", host}, {"port", port}, {"enabledAt", now.count()}};
  // Best effort: without the record a later run merely cannot undo this proxy.
  (void)WriteFileAtomic(markerPath(), doc.dump(2), kFileMode);
}

void removeMarker() {
  std::error_code ec;
  fs::remove(markerPath(), ec);
}

// Caller holds moduleMu. The marker goes only after the settings change succeeds, so a failed
// change leaves the record in place.
Status disableLocked() {
  auto s = sys::ApplyProxyOptions(sys::ProxyOptions{sys::kProxyTypeDirect, {}, {}});
  if (!s) return Fail(Errorf("не удалось отключить параметры прокси: %w", s.error()));
  removeMarker();
  logger::Infof("системный прокси отключён");
  return {};
}

bool isEntryEdge(char c) { return c == ';' || c == '=' || c == '/' || c == ' ' || c == '\t'; }

// True when `server` names exactly host:port somewhere. A bare substring test
// would let a record of 127.0.0.1:789 claim someone else's 127.0.0.1:7890.
bool namesServer(std::string_view server, std::string_view hostPort) {
  for (auto pos = server.find(hostPort); pos != std::string_view::npos;
       pos = server.find(hostPort, pos + 1)) {
    auto end = pos + hostPort.size();
    bool startsEntry = pos == 0 || isEntryEdge(server[pos - 1]);
    bool endsEntry = end == server.size() || isEntryEdge(server[end]);
    if (startsEntry && endsEntry) return true;
  }
  return false;
}

}  // namespace

Status EnableSystemProxy(std::string_view host, int port, std::string_view bypass) {
  std::lock_guard lock(moduleMu());
  std::string server = Sprintf("%s:%d", host, port);
  auto s = sys::ApplyProxyOptions(
      sys::ProxyOptions{sys::kProxyTypeDirect | sys::kProxyTypeProxy, server, std::string(bypass)});
  if (!s)
    return Fail(Errorf("не удалось задать прокси для подключения по умолчанию: %w", s.error()));
  // Written only once the settings took effect.
  writeMarker(host, port);
  logger::Infof("системный прокси успешно установлен: %s", server);
  return {};
}

Status DisableSystemProxy() {
  std::lock_guard lock(moduleMu());
  return disableLocked();
}

void ClearOwnedSystemProxy() {
  std::lock_guard lock(moduleMu());
  auto marker = readMarker();
  if (!marker) return;
  // A failed disable is ignored; the marker is removed regardless.
  if (currentProxyMatches(marker->host, marker->port)) (void)disableLocked();
  removeMarker();
}

Result<SystemProxyState> GetSystemProxyState() {
  auto values = sys::ReadInternetSettings();
  if (!values) return Fail(values.error());
  // An absent ProxyServer reads as an empty server.
  if (!values->proxyEnable) return Fail(ErrProxyEnableMissing);
  return SystemProxyState{*values->proxyEnable != 0, values->proxyServer.value_or("")};
}

bool currentProxyMatches(std::string_view host, int port) {
  auto values = sys::ReadInternetSettings();
  // Unreadable settings, no or zero ProxyEnable, or no server text all mean no match.
  if (!values || !values->proxyEnable || *values->proxyEnable == 0 || !values->proxyServer) {
    return false;
  }
  return namesServer(*values->proxyServer, Sprintf("%s:%d", host, port));
}

}  // namespace tev::sysproxy
