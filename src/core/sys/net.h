// Local TCP port checks: whether a listener could be opened now, and which
// port the system would hand out. Used to choose the core's ports before it
// starts, so each check opens a listener and closes it at once.
#pragma once

#include <optional>
#include <string_view>

namespace tev::sys {

// True when a TCP listener can be opened on host:port (host a numeric
// address or a name; "0.0.0.0" and "::" mean every interface).
bool CanListenTCP(std::string_view host, int port);

// The port the system assigns to a listener opened on host with port 0, or
// nothing when no listener can be opened there.
std::optional<int> SystemAssignedTCPPort(std::string_view host);

namespace detail {
// Each platform's listener test: opens a listener on host:port, closes it,
// and returns the port it had; -1 when none could be opened.
int ListenOnce(std::string_view host, int port);
}  // namespace detail

}  // namespace tev::sys
