// Outbound dialing: a TCP stream to host:port through the leaf a route ends
// at. DIRECT (and nodes of type `direct`) connect straight; `http` nodes
// tunnel with CONNECT and `socks5` nodes with a SOCKS5 CONNECT, optionally
// behind their `dialer-proxy`, so chains of devcores are real chains. Node
// types devcore does not speak fail with a clear error.
#pragma once

#include <string>

#include "base/error.h"
#include "net.h"
#include "proxies.h"

namespace devcore {

struct Stream {
  net::Socket sock;
  std::string pending;  // bytes the upstream sent right after its handshake
};

// True when devcore can carry traffic through this leaf.
bool CanDial(const RouteChain& route);

tev::Result<Stream> DialRoute(const ProxyTable& table, const RouteChain& route,
                              const std::string& host, std::uint16_t port, net::Deadline deadline);

}  // namespace devcore
