// The WARP exit: the program registers once with the WARP service as a new
// device, keeps the WireGuard credentials it gets (setting "warp_creds"),
// and while the setting "warp_enabled" is on adds a WireGuard proxy named
// "WARP" to every runtime configuration.
//
// The registration API and the WireGuard endpoint are the public service's;
// tests hand their own registration server to EnableWarpNode. Neither is a
// user setting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace tev::clash {

inline constexpr std::string_view kDefaultWarpAPIURL = "https://api.cloudflareclient.com";
inline constexpr std::string_view kDefaultWarpEndpointHost = "engage.cloudflareclient.com";

struct WarpCreds {
  std::string private_key;  // the device's WireGuard key, standard Base64 of 32 bytes
  std::string public_key;   // the WARP peer's key as the service returned it
  std::string address4;     // tunnel addresses, without prefix length
  std::string address6;
  std::vector<int> reserved;  // the first three bytes of the client id, or 0, 0, 0
  bool operator==(const WarpCreds&) const = default;
  bool Present() const { return !private_key.empty() && !public_key.empty(); }
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(WarpCreds, private_key, public_key, address4,
                                                address6, reserved)

struct WarpKeyPair {
  std::string privateKey;  // standard Base64
  std::string publicKey;
};
// A fresh X25519 key pair (clamped private key).
Result<WarpKeyPair> GenerateWarpKeys();

// Registers a new device with the WARP service at `apiURL` (20 s limit).
Result<WarpCreds> RegisterWarpDevice(const Context& ctx, std::string_view apiURL);

// Registers with the service at `apiURL` when no usable credentials are
// stored, stores them, then turns the feature on. A failed registration
// stores nothing.
Status EnableWarpNode(std::string_view apiURL = kDefaultWarpAPIURL);
bool IsWarpEnabled();

// `doc` with the "WARP" node appended to `proxies` while the feature is on
// and credentials are present, unless a proxy of that name exists. A group
// of that name, or credentials the core would refuse, leave the node out
// with a warning: the core refuses a file with either.
YAML::Node injectWarp(const YAML::Node& doc);

}  // namespace tev::clash
