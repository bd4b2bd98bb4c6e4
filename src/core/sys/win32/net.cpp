/*
 * Finds a port that can be listened on: it resolves host and port, binds and listens on the first
 * address that accepts, reads back the port actually bound, and closes the socket again. Port 0
 * lets the system pick a free port, and the returned number is the one it chose; -1 means no
 * address could be used.
 */
#include "core/sys/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "core/sys/win32/wide.h"

namespace tev::sys {
namespace {

// Winsock must be started once per process before any socket call.
bool winsockReady() {
  // The static is set up once, thread-safely; a failed WSAStartup is remembered and never retried.
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

// No SO_REUSEADDR: on Windows it would let the bind steal a port in use.
int detail::ListenOnce(std::string_view host, int port) {
  if (port < 0 || port > 65535 || !winsockReady()) return -1;
  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfoW* res = nullptr;
  std::wstring h = win32::Widen(host), p = std::to_wstring(port);
  // An empty host passes null, so with AI_PASSIVE the wildcard addresses are returned.
  if (::GetAddrInfoW(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res) != 0) return -1;
  int got = -1;
  // The loop stops at the first address whose port could be read; got stays -1 when none works.
  for (addrinfoW* ai = res; ai && got < 0; ai = ai->ai_next) {
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 && ::listen(s, 1) == 0) {
      sockaddr_storage local{};
      int len = sizeof local;
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        got = local.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      }
    }
    ::closesocket(s);
  }
  ::FreeAddrInfoW(res);
  return got;
}

}  // namespace tev::sys
