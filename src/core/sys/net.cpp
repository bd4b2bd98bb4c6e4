// The port checks over each platform's detail::ListenOnce.
#include "core/sys/net.h"

namespace tev::sys {

bool CanListenTCP(std::string_view host, int port) { return detail::ListenOnce(host, port) >= 0; }

std::optional<int> SystemAssignedTCPPort(std::string_view host) {
  int port = detail::ListenOnce(host, 0);
  if (port <= 0) return std::nullopt;
  return port;
}

}  // namespace tev::sys
