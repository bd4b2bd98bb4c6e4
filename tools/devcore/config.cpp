/*
 * Turns a YAML document into a Config and rejects what the proxy core would reject. ParseConfig
 * loads the YAML, then runs fixed steps: general keys, then proxies before groups, since
 * include-all groups scan the proxies already parsed, then the rule texts, the tun and dns
 * sections, and last the whole-config checks of names, references and rule targets. Every step
 * writes into the one Config and returns at its first failure. Things accepted but not acted on
 * are appended to Config::warnings. The field readers catch yaml-cpp conversion exceptions and
 * turn them into errors that name the key and line.
 */
#include "config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/format.h"
#include "base/text.h"
#include "net.h"
#include "rules.h"

namespace devcore {
namespace {

using tev::Errorf;
using tev::Fail;

// yaml-cpp reports conversion failures by throwing; these keep that inside.
template <typename T>
tev::Status read(const YAML::Node& map, const char* key, T& out) {
  // A missing or null key leaves out untouched, so the caller's default stands.
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return {};
  try {
    out = n.as<T>();
  } catch (const YAML::Exception&) {
    // yaml-cpp marks count lines from zero, hence the +1.
    return Fail(Errorf("%s: invalid value at line %d", key, n.Mark().line + 1));
  }
  return {};
}

tev::Status readPort(const YAML::Node& map, const char* key, std::uint16_t& out) {
  // Read as int so the range can be checked before narrowing: 70000 fails with "port 70000 out of
  // range".
  int value = 0;
  if (auto st = read(map, key, value); !st) return st;
  if (value < 0 || value > 65535) return Fail(Errorf("%s: port %d out of range", key, value));
  out = static_cast<std::uint16_t>(value);
  return {};
}

tev::Status readStrings(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return {};
  if (!n.IsSequence()) return Fail(Errorf("%s: must be a list", key));
  // Cleared only once the key holds a list, so a missing key keeps whatever out already had.
  out.clear();
  for (const auto& item : n) {
    // Nested lists or maps are refused; numbers and booleans are scalars and are kept as their
    // text.
    if (!item.IsScalar()) return Fail(Errorf("%s: every entry must be a text", key));
    out.push_back(item.Scalar());
  }
  return {};
}

const std::set<std::string>& knownProxyTypes() {
  static const std::set<std::string> types = {
      "ss",        "ssr",       "snell", "socks5", "http", "vmess", "vless", "trojan", "hysteria",
      "hysteria2", "wireguard", "tuic",  "direct", "dns",  "ssh",   "mieru", "anytls"};
  return types;
}

// A WireGuard key as the core decodes it: standard Base64 of 32 bytes.
bool isWireGuardKey(const std::string& key) {
  // 32 bytes are 256 bits, which Base64 spreads over 11 four-character groups, 44 characters; 32
  // leaves a remainder of 2 bytes, so exactly one '=' pads the end.
  if (key.size() != 44 || key[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    char c = key[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

// What the core's WireGuard outbound refuses when the file loads.
tev::Status checkWireGuard(const YAML::Node& n) {
  std::string ip, ipv6, privateKey, publicKey;
  // The braced list evaluates every read before the loop checks any status, so all keys are read
  // and the first failure in list order is reported; the other readers below use the same pattern.
  for (auto st : {read(n, "ip", ip), read(n, "ipv6", ipv6), read(n, "private-key", privateKey),
                  read(n, "public-key", publicKey)}) {
    if (!st) return st;
  }
  if (ip.empty() && ipv6.empty()) return Fail("missing local address");
  if (!isWireGuardKey(privateKey)) return Fail("invalid private key");
  if (!isWireGuardKey(publicKey)) return Fail("invalid public key");
  // reserved is optional; when given, it must be exactly three integers, each in 0..255, and both
  // kinds of violation give the same message.
  if (YAML::Node reserved = n["reserved"]; reserved && !reserved.IsNull()) {
    std::vector<int> bytes;
    if (auto st = read(n, "reserved", bytes); !st) return st;
    if (bytes.size() != 3) return Fail("reserved field must be 3 bytes");
    for (int b : bytes) {
      if (b < 0 || b > 255) return Fail("reserved field must be 3 bytes");
    }
  }
  return {};
}

tev::Result<NodeSpec> parseProxy(const YAML::Node& n, std::size_t index) {
  if (!n.IsMap()) return Fail(Errorf("proxy %d: must be a map", index));
  NodeSpec p;
  std::string portText;
  int port = 0;
  for (auto st :
       {read(n, "name", p.name), read(n, "type", p.type), read(n, "server", p.server),
        read(n, "port", port), read(n, "username", p.username), read(n, "password", p.password),
        read(n, "tls", p.tls), read(n, "udp", p.udp), read(n, "dialer-proxy", p.dialerProxy)}) {
    if (!st) return Fail(Errorf("proxy %d: %w", index, st.error()));
  }
  // Only a present key sets devcoreDelay, so a proxy without it keeps the optional empty.
  if (n["x-devcore-delay"]) {
    int delay = 0;
    if (auto st = read(n, "x-devcore-delay", delay); !st) {
      return Fail(Errorf("proxy %d: %w", index, st.error()));
    }
    p.devcoreDelay = delay;
  }
  if (p.name.empty()) return Fail(Errorf("proxy %d: missing name", index));
  // Compared in lower case, so "VLESS" passes as "vless"; the name check runs first, so a proxy
  // with no name reports that before any type problem.
  p.type = tev::ToLowerASCII(p.type);
  if (p.type.empty()) return Fail(Errorf("proxy %d: missing type", index));
  if (!knownProxyTypes().contains(p.type)) {
    return Fail(Errorf("proxy %d: unsupport proxy type: %s", index, p.type));
  }
  if (port < 0 || port > 65535) return Fail(Errorf("proxy %d: invalid port %d", index, port));
  p.port = static_cast<std::uint16_t>(port);
  // direct and dns need no server, so port 0 is allowed for them; every other type needs a server
  // and a nonzero port.
  bool needsServer = p.type != "direct" && p.type != "dns";
  if (needsServer && (p.server.empty() || p.port == 0)) {
    return Fail(Errorf("proxy %d: missing server or port", index));
  }
  if (p.type == "wireguard") {
    if (auto st = checkWireGuard(n); !st) return Fail(Errorf("proxy %d: %w", index, st.error()));
  }
  return p;
}

// Matched case-sensitively, unlike proxy types.
tev::Result<GroupType> parseGroupType(const std::string& t) {
  if (t == "select") return GroupType::Selector;
  if (t == "url-test") return GroupType::URLTest;
  if (t == "fallback") return GroupType::Fallback;
  if (t == "load-balance") return GroupType::LoadBalance;
  return Fail(Errorf("unsupported group type: %s", t));
}

tev::Result<GroupSpec> parseGroup(const YAML::Node& n, std::size_t index,
                                  const std::vector<NodeSpec>& proxies,
                                  std::vector<std::string>& warnings) {
  if (!n.IsMap()) return Fail(Errorf("proxy group[%d]: must be a map", index));
  GroupSpec g;
  std::string type, filter, excludeFilter;
  bool includeAll = false, includeAllProxies = false;
  std::vector<std::string> use;
  for (auto st :
       {read(n, "name", g.name), read(n, "type", type), read(n, "url", g.testUrl),
        read(n, "tolerance", g.tolerance), read(n, "hidden", g.hidden), read(n, "icon", g.icon),
        read(n, "expected-status", g.expectedStatus), read(n, "include-all", includeAll),
        read(n, "include-all-proxies", includeAllProxies), read(n, "filter", filter),
        read(n, "exclude-filter", excludeFilter), readStrings(n, "proxies", g.members),
        readStrings(n, "use", use)}) {
    if (!st) return Fail(Errorf("proxy group[%d]: %w", index, st.error()));
  }
  if (g.name.empty()) return Fail(Errorf("proxy group[%d]: missing name", index));
  auto gt = parseGroupType(type);
  if (!gt) return Fail(Errorf("proxy group[%d]: %w", index, gt.error()));
  g.type = *gt;
  // Both keys act the same here. Each parsed proxy whose name matches filter (when set) and does
  // not match exclude-filter (when set) is appended after the listed members, and names already
  // present are skipped. Example: proxies A, B, C with proxies [B] and filter "A|B" give members
  // B, A.
  if (includeAll || includeAllProxies) {
    std::optional<std::regex> keep, drop;
    try {
      if (!filter.empty()) keep.emplace(filter);
      if (!excludeFilter.empty()) drop.emplace(excludeFilter);
    } catch (const std::regex_error&) {
      return Fail(Errorf("proxy group[%d]: invalid filter", index));
    }
    for (const NodeSpec& p : proxies) {
      // regex_search matches anywhere in the name, not the whole name.
      if (keep && !std::regex_search(p.name, *keep)) continue;
      if (drop && std::regex_search(p.name, *drop)) continue;
      if (std::find(g.members.begin(), g.members.end(), p.name) == g.members.end()) {
        g.members.push_back(p.name);
      }
    }
  }
  if (!use.empty()) {
    warnings.push_back(
        tev::Sprintf("proxy group %s: proxy providers are not supported, `use` ignored", g.name));
  }
  // A group may end up empty only if it named providers or asked for include-all; it then gets the
  // single member COMPATIBLE, e.g. include-all with a filter matching no proxy.
  if (g.members.empty()) {
    if (use.empty() && !includeAll && !includeAllProxies) {
      return Fail(Errorf("proxy group[%d]: `use` or `proxies` missing", index));
    }
    g.members.emplace_back("COMPATIBLE");  // what the core shows for a group left empty
  }
  // An explicit empty expected-status falls back to "*", the field's default.
  if (g.expectedStatus.empty()) g.expectedStatus = "*";
  return g;
}

// These names resolve without being declared, and checkNames refuses them as proxy or group names.
bool isBuiltin(const std::string& name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "PASS" ||
         name == "COMPATIBLE" || name == "GLOBAL";
}

// Every member must exist, and no group may reach itself.
tev::Status checkReferences(const Config& c) {
  std::map<std::string, const GroupSpec*> groups;
  std::set<std::string> nodes;
  for (const NodeSpec& p : c.proxies) nodes.insert(p.name);
  for (const GroupSpec& g : c.groups) groups[g.name] = &g;
  for (const NodeSpec& p : c.proxies) {
    // A dialer-proxy may name a proxy, a group or a builtin; an empty one means none.
    if (!p.dialerProxy.empty() && !nodes.contains(p.dialerProxy) &&
        !groups.contains(p.dialerProxy) && !isBuiltin(p.dialerProxy)) {
      return Fail(Errorf("proxy %s: dialer-proxy %s not found", p.name, p.dialerProxy));
    }
  }
  for (const GroupSpec& g : c.groups) {
    for (const std::string& m : g.members) {
      if (!nodes.contains(m) && !groups.contains(m) && !isBuiltin(m)) {
        return Fail(Errorf("proxy group[%s]: '%s' not found", g.name, m));
      }
    }
  }
  // Depth-first walk with colours to find loops between groups.
  std::map<std::string, int> colour;  // 0 new, 1 on the path, 2 done
  // Only groups are followed; proxies and builtins end a path. Reaching a group still marked 1
  // means it is on the current path, which is a loop. Example: if A lists B and B lists A, A and B
  // both get 1, and B's member A is found at 1.
  std::function<bool(const std::string&)> loops = [&](const std::string& name) {
    auto it = groups.find(name);
    if (it == groups.end()) return false;
    if (colour[name] == 1) return true;
    if (colour[name] == 2) return false;
    colour[name] = 1;
    for (const std::string& m : it->second->members) {
      if (loops(m)) return true;
    }
    colour[name] = 2;
    return false;
  };
  // Colours persist across starting groups, so each group is explored once; the error names the
  // first group in file order from which a loop is reachable, which may lie outside the loop.
  for (const GroupSpec& g : c.groups) {
    if (loops(g.name))
      return Fail(Errorf("loop is detected in ProxyGroup, please check %s", g.name));
  }
  return {};
}

// Proxies and groups share one namespace, so a group may not reuse a proxy's name.
tev::Status checkNames(const Config& c) {
  std::set<std::string> seen;
  for (const NodeSpec& p : c.proxies) {
    if (isBuiltin(p.name)) return Fail(Errorf("proxy %s: the name is reserved", p.name));
    if (!seen.insert(p.name).second) return Fail(Errorf("proxy %s is the duplicate name", p.name));
  }
  for (const GroupSpec& g : c.groups) {
    if (isBuiltin(g.name)) return Fail(Errorf("proxy group %s: the name is reserved", g.name));
    if (!seen.insert(g.name).second) {
      return Fail(Errorf("proxy group %s: the duplicate name", g.name));
    }
  }
  return {};
}

tev::Status parseTun(const YAML::Node& root, TunSpec& tun) {
  YAML::Node n = root["tun"];
  // Without a tun section, the TunSpec defaults stay and no stack check runs.
  if (!n || n.IsNull()) return {};
  if (!n.IsMap()) return Fail("tun: must be a map");
  for (auto st : {read(n, "enable", tun.enable), read(n, "stack", tun.stack),
                  read(n, "device", tun.device), read(n, "auto-route", tun.autoRoute),
                  read(n, "auto-detect-interface", tun.autoDetectInterface),
                  read(n, "strict-route", tun.strictRoute), read(n, "gso", tun.gso),
                  read(n, "mtu", tun.mtu), readStrings(n, "dns-hijack", tun.dnsHijack)}) {
    if (!st) return Fail(Errorf("tun: %w", st.error()));
  }
  // Lower-cased here and in AcceptedTunStacks, so case never matters; the check runs even when
  // enable is false.
  tun.stack = tev::ToLowerASCII(tun.stack);
  if (!AcceptedTunStacks().contains(tun.stack)) {
    return Fail(Errorf("tun: invalid tun stack: %s", tun.stack));
  }
  if (tun.mtu < 0 || tun.mtu > 65535) return Fail(Errorf("tun: invalid mtu %d", tun.mtu));
  return {};
}

bool validCidr(const std::string& text) { return ParseCidr(text).has_value(); }

// The core resolves everything else through the default nameservers, so
// each must be an IP address (after an optional scheme, before an optional
// port or path); "system://" needs no resolver either.
bool pureIpServer(std::string_view server) {
  std::string_view rest = tev::TrimSpace(server);
  if (std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    if (tev::ToLowerASCII(rest.substr(0, sep)) == "system") return true;
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (net::IsIpLiteral(rest)) return true;
  std::string host;
  std::uint16_t port = 0;
  return net::SplitHostPort(rest, host, port) && net::IsIpLiteral(host);
}

// Checked by the core whether DNS is on or not.
tev::Status checkDnsServers(const YAML::Node& n, const std::vector<std::string>& defaults,
                            const std::vector<std::string>& proxyServers) {
  // A missing respect-rules reads as false; when true, proxy-server-nameserver must list
  // something.
  bool respectRules = false;
  if (auto st = read(n, "respect-rules", respectRules); !st)
    return Fail(Errorf("dns: %w", st.error()));
  if (respectRules && proxyServers.empty()) {
    return Fail("dns: if respect-rules is turned on, proxy-server-nameserver cannot be empty");
  }
  // A missing or null key keeps the core's built-in defaults, so nothing is checked; an explicit
  // empty list fails below.
  if (YAML::Node d = n["default-nameserver"]; !d || d.IsNull()) return {};  // the core's own
  if (defaults.empty()) return Fail("dns: default nameserver should have at least one nameserver");
  for (const std::string& server : defaults) {
    if (!pureIpServer(server)) return Fail("dns: default nameserver should be pure IP");
  }
  return {};
}

tev::Status parseDns(const YAML::Node& root, DnsSpec& dns) {
  YAML::Node n = root["dns"];
  if (!n || n.IsNull()) return {};
  if (!n.IsMap()) return Fail("dns: must be a map");
  // Indexes follow listKeys: 1 is default-nameserver, 3 is proxy-server-nameserver and 5 is
  // nameserver. Only nameserver is kept; the others are read just to check their shape.
  std::vector<std::string> lists[6];
  const char* listKeys[6] = {"fallback",          "default-nameserver",
                             "direct-nameserver", "proxy-server-nameserver",
                             "fake-ip-filter",    "nameserver"};
  for (auto st :
       {read(n, "enable", dns.enable), read(n, "listen", dns.listen),
        read(n, "enhanced-mode", dns.enhancedMode), read(n, "fake-ip-range", dns.fakeIpRange)}) {
    if (!st) return Fail(Errorf("dns: %w", st.error()));
  }
  for (int i = 0; i < 6; ++i) {
    if (auto st = readStrings(n, listKeys[i], lists[i]); !st) {
      return Fail(Errorf("dns: %w", st.error()));
    }
  }
  dns.nameserver = lists[5];
  // The server checks and the enhanced-mode check run whether or not enable is set; only the
  // checks after the return below depend on it.
  if (auto st = checkDnsServers(n, lists[1], lists[3]); !st) return st;
  YAML::Node policy = n["nameserver-policy"];
  if (policy && !policy.IsNull() && !policy.IsMap())
    return Fail("dns: nameserver-policy must be a map");
  // Matched in lower case; "normal" applies when the key is absent.
  dns.enhancedMode = tev::ToLowerASCII(dns.enhancedMode);
  if (dns.enhancedMode != "fake-ip" && dns.enhancedMode != "redir-host" &&
      dns.enhancedMode != "normal") {
    return Fail(Errorf("dns: invalid enhanced-mode: %s", dns.enhancedMode));
  }
  if (!dns.enable) return {};
  if (dns.nameserver.empty())
    return Fail("dns: if DNS configuration is turned on, NameServer cannot be empty");
  std::string host;
  std::uint16_t port = 0;
  // listen is optional even with DNS on, but if given it must split into host and port.
  if (!dns.listen.empty() && !net::SplitHostPort(dns.listen, host, port)) {
    return Fail(Errorf("dns: invalid listen address %s", dns.listen));
  }
  if (!dns.fakeIpRange.empty() && !validCidr(dns.fakeIpRange)) {
    return Fail(Errorf("dns: invalid fake-ip-range %s", dns.fakeIpRange));
  }
  return {};
}

tev::Status parseGeneral(const YAML::Node& root, Config& c) {
  // Defaults used when the keys are absent; they are then validated like written values.
  std::string mode = "rule", level = "info";
  for (auto st :
       {readPort(root, "port", c.port), readPort(root, "socks-port", c.socksPort),
        readPort(root, "mixed-port", c.mixedPort), read(root, "allow-lan", c.allowLan),
        read(root, "bind-address", c.bindAddress),
        read(root, "external-controller", c.externalController), read(root, "secret", c.secret),
        read(root, "mode", mode), read(root, "log-level", level), read(root, "ipv6", c.ipv6),
        read(root, "unified-delay", c.unifiedDelay),
        read(root, "tcp-concurrent", c.tcpConcurrent)}) {
    if (!st) return st;
  }
  auto m = ParseMode(mode);
  if (!m) return Fail(Errorf("mode: invalid mode: %s", mode));
  c.mode = *m;
  auto l = ParseLevel(level, true);
  if (!l) return Fail(Errorf("log-level: invalid log level: %s", level));
  c.logLevel = *l;
  // Still range-checked; a nonzero port only adds a warning, and 0 means unset.
  for (const char* key : {"redir-port", "tproxy-port"}) {
    std::uint16_t p = 0;
    if (auto st = readPort(root, key, p); !st) return st;
    if (p != 0) c.warnings.push_back(tev::Sprintf("%s is not supported by devcore, ignored", key));
  }
  if (!c.externalController.empty()) {
    std::string host;
    std::uint16_t port = 0;
    // The controller address must split into host and port.
    if (!net::SplitHostPort(c.externalController, host, port)) {
      return Fail(Errorf("external-controller: invalid address %s", c.externalController));
    }
  }
  return {};
}

tev::Status parseLists(const YAML::Node& root, Config& c) {
  YAML::Node proxies = root["proxies"];
  if (proxies && !proxies.IsNull()) {
    if (!proxies.IsSequence()) return Fail("proxies: must be a list");
    // The index i appears in error texts as "proxy i", counting from 0.
    for (std::size_t i = 0; i < proxies.size(); ++i) {
      auto p = parseProxy(proxies[i], i);
      if (!p) return Fail(p.error());
      c.proxies.push_back(std::move(*p));
    }
  }
  YAML::Node groups = root["proxy-groups"];
  if (groups && !groups.IsNull()) {
    if (!groups.IsSequence()) return Fail("proxy-groups: must be a list");
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // Groups get c.proxies, already complete, for include-all matching, and append their
      // warnings straight into c.warnings.
      auto g = parseGroup(groups[i], i, c.proxies, c.warnings);
      if (!g) return Fail(g.error());
      c.groups.push_back(std::move(*g));
    }
  }
  // Kept as raw text here and parsed in checkRules, once all names are known.
  return readStrings(root, "rules", c.rules);
}

tev::Status checkRules(Config& c) {
  // The same six builtin names as isBuiltin, plus every proxy and group name.
  std::set<std::string> targets = {"DIRECT", "REJECT",     "REJECT-DROP",
                                   "PASS",   "COMPATIBLE", "GLOBAL"};
  for (const NodeSpec& p : c.proxies) targets.insert(p.name);
  for (const GroupSpec& g : c.groups) targets.insert(g.name);
  for (std::size_t i = 0; i < c.rules.size(); ++i) {
    // Three outcomes: an error fails the config; an empty value means a rule type devcore does not
    // handle, which only warns; a value carries the target to check. The index in messages counts
    // from 0.
    auto parsed = ParseRule(c.rules[i]);
    if (!parsed) return Fail(Errorf("rules[%d] [%s] error: %w", i, c.rules[i], parsed.error()));
    if (!parsed->has_value()) {
      c.warnings.push_back(tev::Sprintf(
          "rules[%d] [%s]: rule type not supported by devcore, skipped", i, c.rules[i]));
      continue;
    }
    const std::string& target = (*parsed)->target;
    if (!targets.contains(target)) {
      return Fail(Errorf("rules[%d] [%s] error: proxy [%s] not found", i, c.rules[i], target));
    }
  }
  return {};
}

}  // namespace

// Rule leaves the switch and reaches the final return, which also covers any value outside the
// three enumerators.
std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::Global: return "global";
    case Mode::Direct: return "direct";
    case Mode::Rule: break;
  }
  return "rule";
}

std::optional<Mode> ParseMode(std::string_view text) {
  std::string t = tev::ToLowerASCII(text);
  if (t == "rule") return Mode::Rule;
  if (t == "global") return Mode::Global;
  if (t == "direct") return Mode::Direct;
  return std::nullopt;
}

std::set<std::string> AcceptedTunStacks() {
  // A set but empty variable gives an empty set, so every stack is refused. Example: " System ,
  // mixed" gives {"system", "mixed"}, and empty items between commas are dropped.
  const char* env = std::getenv("DEVCORE_TUN_STACKS");
  if (!env) return {"gvisor", "system", "mixed"};
  std::set<std::string> out;
  std::stringstream ss(env);
  std::string item;
  while (std::getline(ss, item, ',')) {
    item = std::string(tev::TrimSpace(item));
    if (!item.empty()) out.insert(tev::ToLowerASCII(item));
  }
  return out;
}

tev::Result<Config> ParseConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    // yaml-cpp throws on malformed text; its message is passed on after "yaml: ".
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("yaml: %s", e.what()));
  }
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);  // an empty file is an empty config
  if (!root.IsMap()) return Fail("yaml: the configuration must be a map");
  Config c;
  // Both share the signature (root, Config&); general keys run first, so their errors and warnings
  // come before those of the lists.
  for (auto step : {&parseGeneral, &parseLists}) {
    if (auto st = step(root, c); !st) return Fail(st.error());
  }
  if (auto st = parseTun(root, c.tun); !st) return Fail(st.error());
  if (auto st = parseDns(root, c.dns); !st) return Fail(st.error());
  // Must precede checkReferences and checkRules, which look proxies and groups up by name and
  // would merge duplicates.
  if (auto st = checkNames(c); !st) return Fail(st.error());
  if (auto st = checkReferences(c); !st) return Fail(st.error());
  if (auto st = checkRules(c); !st) return Fail(st.error());
  // Only a non-empty map of providers warns; the providers are never read.
  if (YAML::Node pp = root["proxy-providers"]; pp && pp.IsMap() && pp.size() > 0) {
    c.warnings.emplace_back("proxy-providers are not supported by devcore, ignored");
  }
  return c;
}

tev::Result<Config> LoadConfigFile(const std::string& path) {
  // Binary mode passes the bytes to the YAML parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: no such file or not readable", path));
  std::stringstream ss;
  ss << in.rdbuf();
  // bad() reports a read failure during the copy above.
  if (in.bad()) return Fail(Errorf("read %s: failed", path));
  return ParseConfig(ss.str());
}

std::string ListenHost(const Config& c) {
  // Without allow-lan, listeners stay on loopback whatever bind-address says; with it, "*" or an
  // empty address means every IPv4 interface.
  if (!c.allowLan) return "127.0.0.1";
  if (c.bindAddress.empty() || c.bindAddress == "*") return "0.0.0.0";
  return c.bindAddress;
}

}  // namespace devcore
