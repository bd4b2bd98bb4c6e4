/*
 * Tests whether a TCP port can be listened on by binding and listening on it, then closing the
 * socket at once. ListenOnce resolves the host through getaddrinfo, tries each address in turn,
 * and returns the port the kernel reports for the first address that works, or -1.
 */
#include "core/sys/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tev::sys::detail {

int ListenOnce(std::string_view host, int port) {
  if (port < 0 || port > 65535) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string h(host), p = std::to_string(port);
  // An empty host passes null, so AI_PASSIVE gives the wildcard addresses. With port 0 the kernel
  // picks a free port, which getsockname then reports.
  if (::getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res) != 0) return -1;
  int got = -1;
  for (addrinfo* ai = res; ai && got < 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // As servers do on POSIX, so that a port in TIME_WAIT counts as free.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        got = local.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return got;
}

}  // namespace tev::sys::detail
