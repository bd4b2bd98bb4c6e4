// The system proxy: points the user's Internet settings at the core's local
// port and back, and remembers in the data directory that this program did
// so ("system_proxy_state.json"), so that a later run, a crash handler or the
// updater removes exactly the proxy this program set and nothing else.
//
// Enable, Disable and ClearOwnedSystemProxy are serialised by one
// process-wide lock and may be called from any thread; GetSystemProxyState
// and currentProxyMatches only read and take no lock. The settings themselves
// are the platform's (core/sys/internet_settings.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tev::sysproxy {

// The hosts that never go through the proxy: loopback, the private ranges
// and plain host names.
inline constexpr std::string_view kBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

// The owned-proxy marker's file name in the data directory.
inline constexpr std::string_view kMarkerFile = "system_proxy_state.json";

struct SystemProxyState {
  bool Enabled = false;
  std::string Server;  // the raw ProxyServer text
};

// Points the proxy of the default connection and of every dial-up/VPN entry
// at "host:port" with `bypass`, and records that this program did it.
Status EnableSystemProxy(std::string_view host, int port, std::string_view bypass);

// Turns the proxy off (server and bypass stay as they are) and forgets the
// record, whoever set the proxy.
Status DisableSystemProxy();

// Turns the proxy off only if this program set it and it still points where
// this program pointed it; forgets the record in any case. Never fails.
void ClearOwnedSystemProxy();

// Settings that never held a proxy (a fresh user profile) have no
// ProxyEnable value at all.
inline const Error ErrProxyEnableMissing{"ProxyEnable: the value is not set"};

// What the settings say now. Fails when they cannot be read, or with
// ErrProxyEnableMissing.
Result<SystemProxyState> GetSystemProxyState();

// True when the proxy is on and its server text names host:port, alone or as
// one entry of a per-scheme list ("http=127.0.0.1:7890;https=...").
bool currentProxyMatches(std::string_view host, int port);

}  // namespace tev::sysproxy
