// The current user's Internet proxy settings, the ones browsers and most
// programs follow.
//
// On Windows these are WinINet's per-connection options: applying them to the
// default connection writes ProxyEnable, ProxyServer and ProxyOverride under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings, and every
// dial-up or VPN entry of the phone books keeps its own copy. On Linux a small
// JSON file stands in for that key (values of the same names and meaning, plus
// "Connections" for the phone-book entries), so that the logic built on it
// behaves the same on both. The file is $TEV_PROXY_STORE, or
// internet-settings.json in the user's configuration folder under "tevrolan".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tev::sys {

// INTERNET_PER_CONN_FLAGS bits.
inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;

struct ProxyOptions {
  std::uint32_t flags = kProxyTypeDirect;
  std::optional<std::string> server;  // unchanged when not given
  std::optional<std::string> bypass;  // unchanged when not given
};

// Applies `options` to the default connection; only that step can fail the
// call, and when it fails nothing else is touched. Then applies them to every
// phone-book entry and tells running programs that the settings changed, both
// best effort.
Status ApplyProxyOptions(const ProxyOptions& options);

// The values as stored; a value that is not there stays empty.
struct InternetSettingsValues {
  std::optional<std::uint32_t> proxyEnable;
  std::optional<std::string> proxyServer;
  std::optional<std::string> proxyOverride;
};

// Fails when the settings cannot be opened for reading.
Result<InternetSettingsValues> ReadInternetSettings();

}  // namespace tev::sys
