// The configuration devcore runs with, read from a Clash-style YAML document.
//
// Only the keys that matter to a development core are modelled: listeners,
// controller, mode and log level, proxies, groups, rules, and the tun and dns
// sections (checked, reported, but not acted on: devcore opens no TUN device
// and serves no DNS). Parsing rejects what the real core rejects (unknown
// modes, levels and stacks, duplicate or missing names, dangling references,
// group loops), so a broken runtime configuration fails here as it would there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log_hub.h"

namespace devcore {

enum class Mode { Rule, Global, Direct };
std::string_view ModeName(Mode m);
std::optional<Mode> ParseMode(std::string_view text);  // ignores case

struct NodeSpec {
  std::string name;
  std::string type;  // as written in YAML, lower case: "http", "socks5", "vless", ...
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  bool tls = false;
  bool udp = false;
  std::string dialerProxy;
  std::optional<int> devcoreDelay;  // x-devcore-delay: ms; negative means "times out"
};

enum class GroupType { Selector, URLTest, Fallback, LoadBalance };

struct GroupSpec {
  std::string name;
  GroupType type = GroupType::Selector;
  std::vector<std::string> members;
  std::string testUrl;
  std::string expectedStatus = "*";
  int tolerance = 0;
  bool hidden = false;
  std::string icon;
};

struct TunSpec {
  bool enable = false;
  std::string stack = "gvisor";
  std::string device;
  bool autoRoute = false;
  bool autoDetectInterface = false;
  bool strictRoute = false;
  bool gso = false;
  int mtu = 9000;
  std::vector<std::string> dnsHijack;
};

struct DnsSpec {
  bool enable = false;
  std::string listen;
  std::string enhancedMode = "normal";
  std::string fakeIpRange;
  std::vector<std::string> nameserver;
};

struct Config {
  std::uint16_t port = 0;
  std::uint16_t socksPort = 0;
  std::uint16_t mixedPort = 0;
  bool allowLan = false;
  std::string bindAddress = "*";
  std::string externalController;
  std::string secret;
  Mode mode = Mode::Rule;
  Level logLevel = Level::Info;
  bool ipv6 = false;
  bool unifiedDelay = false;
  bool tcpConcurrent = false;
  std::vector<NodeSpec> proxies;  // file order
  std::vector<GroupSpec> groups;  // file order
  std::vector<std::string> rules;
  TunSpec tun;
  DnsSpec dns;
  std::vector<std::string> warnings;  // things accepted but not acted on
};

// The tun stacks this build accepts: DEVCORE_TUN_STACKS (comma-separated)
// when set, otherwise gvisor, system and mixed.
std::set<std::string> AcceptedTunStacks();

// Parses a YAML document. Error texts name the offending key.
tev::Result<Config> ParseConfig(std::string_view yaml);
tev::Result<Config> LoadConfigFile(const std::string& path);

// The address listeners bind to: loopback unless LAN access is allowed.
std::string ListenHost(const Config& c);

}  // namespace devcore
