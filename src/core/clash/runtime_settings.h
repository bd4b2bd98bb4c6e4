// The user's settings that shape the runtime configuration: network, TUN
// and DNS records, per-profile application routing, per-service routes,
// proxy chains and the smart-core switches, each with its JSON keys (the
// settings store) and, where the core reads it, its YAML section.
//
// Every reader falls back to the built-in defaults below; the settings
// store itself never fails a load.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tev::clash {

// --- network, TUN, DNS -----------------------------------------------------
//
// The JSON keys are the member names except TunConfig's (see its to_json).

struct TunConfig {
  bool enable = false;  // never stored: set at build time from the requested TUN state
  std::string stack = "gvisor";
  std::string device = "NORVIKAN";
  bool autoRoute = true;
  bool autoDetectInterface = true;
  std::vector<std::string> dnsHijack{"any:53"};
  bool strictRoute = false;
  int mtu = 1430;
  bool gso = false;
  bool operator==(const TunConfig&) const = default;
};
void to_json(nlohmann::json& j, const TunConfig& c);
void from_json(const nlohmann::json& j, TunConfig& c);
// The `tun` section; `device` is left out when empty.
YAML::Node TunYaml(const TunConfig& c);

struct NetworkConfig {
  int port = 0;
  int mixedPort = 7890;
  bool ipv6 = false;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  bool tcpKeepAlive = true;
  int tcpKeepAliveInterval = 30;  // seconds
  std::string testUrl = "http://www.gstatic.com/generate_204";
  std::string externalController = "127.0.0.1:9090";
  bool allowLan = false;
  std::string hosts;  // YAML text of a host map; written as the `hosts` section when it parses
  bool operator==(const NetworkConfig&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(NetworkConfig, port, mixedPort, ipv6, unifiedDelay,
                                                tcpConcurrent, tcpKeepAlive, tcpKeepAliveInterval,
                                                testUrl, externalController, allowLan, hosts)

struct FallbackFilterConfig {
  bool geoip = true;
  std::string geoipCode = "CN";
  std::vector<std::string> ipcidr{"240.0.0.0/4", "0.0.0.0/32"};
  std::vector<std::string> domain{"+.google.com", "+.facebook.com", "+.youtube.com"};
  bool operator==(const FallbackFilterConfig&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(FallbackFilterConfig, geoip, geoipCode, ipcidr,
                                                domain)

// Resolvers of the defaults: A serves the local region, B is its peer, and
// the fallback pair is abroad.
inline constexpr std::string_view kDefaultDoHA = "https://doh.pub/dns-query";
inline constexpr std::string_view kDefaultDoHB = "https://dns.alidns.com/dns-query";

struct DNSConfig {
  bool enable = true;
  std::string listen = "0.0.0.0:1053";
  bool ipv6 = false;
  bool preferH3 = false;
  std::string enhancedMode = "fake-ip";
  bool respectRules = false;
  std::string fakeIpRange = "198.18.0.1/16";
  std::vector<std::string> fakeIpFilter{"*.lan",     "*.localdomain", "*.example",
                                        "*.invalid", "*.localhost",   "*.test",
                                        "lan",       "localdomain",   "localhost"};
  bool useSystemHosts = true;
  bool useHosts = false;
  std::vector<std::string> defaultNameserver{"223.5.5.5", "114.114.114.114"};
  std::vector<std::string> nameserver{std::string(kDefaultDoHA), std::string(kDefaultDoHB)};
  std::vector<std::string> fallback{"https://1.1.1.1/dns-query", "https://dns.google/dns-query"};
  std::vector<std::string> directNameserver{std::string(kDefaultDoHB), std::string(kDefaultDoHA)};
  std::vector<std::string> proxyServerNameserver{"223.5.5.5"};
  std::map<std::string, std::string> nameserverPolicy{{"geosite:cn", std::string(kDefaultDoHA)}};
  FallbackFilterConfig fallbackFilter;
  bool operator==(const DNSConfig&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(DNSConfig, enable, listen, ipv6, preferH3,
                                                enhancedMode, respectRules, fakeIpRange,
                                                fakeIpFilter, useSystemHosts, useHosts,
                                                defaultNameserver, nameserver, fallback,
                                                directNameserver, proxyServerNameserver,
                                                nameserverPolicy, fallbackFilter)
// The `dns` section with all seventeen keys, empty lists and maps included.
YAML::Node DNSYaml(const DNSConfig& c);

// The settings "tun", "dns" and "network" with the defaults above.
Result<TunConfig> GetTunConfig();
Result<DNSConfig> GetDNSConfig();
Result<NetworkConfig> GetNetworkConfig();

// What the core would refuse or misread, refused with a text for the user:
// a port outside 0..65535, a controller address that is not host:port
// (or a port, or a URL with one) with a port in 1..65535, a negative
// keep-alive interval.
Status ValidateNetworkConfig(const NetworkConfig& c);
// With DNS on (otherwise nothing of it is written): an empty nameserver
// list, respect-rules without proxy-server-nameserver, an empty
// default-nameserver or one that is not an IP address, an unknown
// enhanced-mode or server scheme. The core refuses the whole file for each.
Status ValidateDNSConfig(const DNSConfig& c);
// Validate, then store as the setting "network" / "dns"; a refused record
// leaves the stored one as it was.
Status SaveNetworkConfig(const NetworkConfig& c);
Status SaveDNSConfig(const DNSConfig& c);

// --- application routing ---------------------------------------------------

struct AppRouting {
  std::string mode = "off";       // "off", "blacklist" or "whitelist"
  std::vector<std::string> apps;  // executable names
  bool operator==(const AppRouting&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AppRouting, mode, apps)

// An unknown mode becomes "off"; apps are trimmed and lower-cased, empty
// ones and repeats (the first stays) dropped.
AppRouting NormalizeAppRouting(AppRouting r);
// Subscriptions/<id>_apps.json, the ID reduced to a plain file name.
Result<std::filesystem::path> AppRoutingPath(std::string_view id);
// A missing file is "off". A file that does not parse is copied to
// "<path>.corrupt.bak" and read as "off".
Result<AppRouting> LoadAppRouting(std::string_view id);
// Normalises, then writes compact JSON atomically.
Status SaveAppRouting(std::string_view id, std::string_view mode,
                      const std::vector<std::string>& apps);
// The rule list under `routing`: a blacklist puts "PROCESS-NAME,<app>,DIRECT"
// before every rule; a whitelist replaces the list with
// "PROCESS-NAME,<app>,<group>" per app and "MATCH,DIRECT", the group being
// the document's first named proxy group (else GLOBAL).
std::vector<std::string> ApplyAppRouting(const AppRouting& routing, std::vector<std::string> rules,
                                         const YAML::Node& doc);

// --- service routes, chains, switches --------------------------------------

struct ServiceDef {
  std::string key;
  std::string label;
  std::string icon;
  std::string geosite;
  std::string category;
  bool operator==(const ServiceDef&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ServiceDef, key, label, icon, geosite, category)

// The built-in catalog, in the order the page shows it.
const std::vector<ServiceDef>& ServiceCatalog();

struct RouteConfig {
  bool enabled = false;
  std::map<std::string, std::string> services;  // key -> "direct" or "reject"
  bool operator==(const RouteConfig&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(RouteConfig, enabled, services)

// The setting "route_services"; (false, empty) when it cannot be read.
RouteConfig GetRouteConfig();

struct ProxyChain {
  std::string name;
  std::vector<std::string> nodes;  // first hop first
  bool operator==(const ProxyChain&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ProxyChain, name, nodes)

// The setting "proxy_chains"; empty on any error.
std::vector<ProxyChain> GetChains();

// The setting "smart_core": the installed core is the smart core. The
// component-files code that installs and removes that core writes it.
bool IsSmartCoreActive();
// The setting "smart_route" (default false).
bool IsSmartRouteActive();
// The setting "close_conn_on_switch" (default true).
bool CloseConnOnSwitchEnabled();

}  // namespace tev::clash
