// The runtime configuration: DataDir/runtime/config.yaml, the one file the
// core is started (or reloaded) with. BuildRuntimeConfig takes a profile's
// working copy, lays the user's network, TUN and DNS settings over it, adds
// the program's own pieces (smart group, WARP node, proxy chains,
// application and service routes), decides the listening ports and the
// controller address, checks every reference and writes the result
// atomically. A build that fails writes nothing.
//
// Locks: the build lock (one build or offline read at a time) is outermost.
// Inside it, one after the other and never nested: the rule-storage lock of
// rules.h while the working copy is read, the core-probe lock of
// tun_probe.h while a "mips" stack is checked, and the port lock (a
// reader/writer lock over the resolved ports). The settings store's lock is
// innermost, as everywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/clash/runtime_settings.h"

namespace tev::clash {

// The name of the group the smart core chooses in.
inline constexpr std::string_view kSmartGroupName = "⚡ Смарт";

// `profileID`: the profile to build from; empty or "config.yaml" rebuilds on
// top of the current runtime file. `mode`: "rule", "global" or "direct"
// (empty keeps the document's). `logLevel`: the core's level (empty gives
// "info"). `tun`: whether TUN is to be on.
Status BuildRuntimeConfig(std::string_view profileID, std::string_view mode,
                          std::string_view logLevel, bool tun);

// --- ports and the controller address ---------------------------------------

// The proxy port decided by the last build; 0 before the first.
int EffectiveProxyPort();
// The decided port, else the network setting's mixed port, else its port,
// else 7890.
int GetProxyPort();
// A host:port text for a controller address: trimmed; empty or unusable
// gives "127.0.0.1:9090", a bare number N "127.0.0.1:N", a URL its host and
// port; an IPv6 host is bracketed.
std::string NormalizeControllerHostPort(std::string_view text);

// Tells the port resolution whether the core process runs: while it does,
// the ports it listens on are kept as they are. The core process code
// registers its running flag here; until then the core counts as stopped.
void SetCoreRunningCheck(std::function<bool()> isRunning);

// --- the offline view ---------------------------------------------------------

// A profile's groups when the core is not running: {"mode", "groups": name
// -> {name, type[, now, all]}, "groupOrder"}.
Result<nlohmann::json> GetOfflineData(std::string_view profileID);
// The names of the `proxy-groups` entries in document order; empty when the
// text does not parse or has no groups.
std::vector<std::string> ExtractGroupOrder(std::string_view bytes);

// --- the build's additions ---------------------------------------------------

// `doc` with each usable chain added: copies of its hops 2..n linked by
// `dialer-proxy`, the last named "🔗 <chain>", offered in every plain
// select group that lists one of the document's own proxies.
YAML::Node ApplyProxyChains(const YAML::Node& doc, const std::vector<ProxyChain>& chains);
// `rules` with the routed services' rules put first (those not already there).
std::vector<std::string> WithServiceRoutes(const RouteConfig& cfg, std::vector<std::string> rules);
// `rules` with every target that is a proxy or group replaced by the smart group.
std::vector<std::string> SmartRoutedRules(std::vector<std::string> rules);

}  // namespace tev::clash
