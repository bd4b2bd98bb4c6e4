/*
 * Turns the user's network, TUN and DNS settings into the JSON records of the settings store and
 * into the YAML sections the core reads, and checks DNS records before they are stored.
 * Per-profile application routing lives in its own JSON file beside the subscriptions; it is
 * normalised on both load and save and then rewrites the core's rule list. The service catalog,
 * the route and chain settings and the smart switches are plain reads of the settings store with
 * built-in defaults. The shared state is the settings store and those files; the validate step
 * runs before every store write.
 */
#include "core/clash/runtime_settings.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/format.h"
#include "base/ip_address.h"
#include "base/text.h"
#include "core/clash/profiles.h"
#include "core/clash/yaml_doc.h"
#include "core/logger/logger.h"
#include "core/sys/error_text.h"
#include "core/utils/files.h"
#include "core/utils/settings.h"

namespace tev::clash {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Only a key that is present is read, so a missing key keeps the member's default. A present key
// of the wrong JSON type makes get_to throw.
template <typename T>
void readKey(const json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end()) it->get_to(out);
}

// An empty vector still gives a sequence node, so the key is emitted as an empty list rather than
// as null.
YAML::Node stringList(const std::vector<std::string>& items) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const std::string& s : items) seq.push_back(StringNode(s));
  return seq;
}

// force_insert appends without looking for an existing key; the std::map source already has unique
// keys, so no key is written twice.
YAML::Node stringMap(const std::map<std::string, std::string>& items) {
  YAML::Node map(YAML::NodeType::Map);
  for (const auto& [k, v] : items) map.force_insert(StringNode(k), StringNode(v));
  return map;
}

// `ipcidr` is always written, even when empty; `domain` is written only when it has entries.
YAML::Node fallbackFilterYaml(const FallbackFilterConfig& c) {
  YAML::Node m(YAML::NodeType::Map);
  m["geoip"] = c.geoip;
  m["geoip-code"] = StringNode(c.geoipCode);
  m["ipcidr"] = stringList(c.ipcidr);
  if (!c.domain.empty()) m["domain"] = stringList(c.domain);
  return m;
}

}  // namespace

// --- network, TUN, DNS -----------------------------------------------------------

void to_json(json& j, const TunConfig& c) {
  // `autoDetectInterface` is stored under "autoDetect". `enable` is left out because it is set
  // from the requested TUN state at build time.
  j = json{{"stack", c.stack},
           {"device", c.device},
           {"autoRoute", c.autoRoute},
           {"autoDetect", c.autoDetectInterface},
           {"dnsHijack", c.dnsHijack},
           {"strictRoute", c.strictRoute},
           {"mtu", c.mtu},
           {"gso", c.gso}};
}

// `enable` is never read back, so it keeps whatever the caller's record held.
void from_json(const json& j, TunConfig& c) {
  readKey(j, "stack", c.stack);
  readKey(j, "device", c.device);
  readKey(j, "autoRoute", c.autoRoute);
  readKey(j, "autoDetect", c.autoDetectInterface);
  readKey(j, "dnsHijack", c.dnsHijack);
  readKey(j, "strictRoute", c.strictRoute);
  readKey(j, "mtu", c.mtu);
  readKey(j, "gso", c.gso);
}

// `enable` comes from the caller's record, which the build sets before calling this.
YAML::Node TunYaml(const TunConfig& c) {
  YAML::Node m(YAML::NodeType::Map);
  m["enable"] = c.enable;
  m["stack"] = StringNode(c.stack);
  if (!c.device.empty()) m["device"] = StringNode(c.device);
  m["auto-route"] = c.autoRoute;
  m["auto-detect-interface"] = c.autoDetectInterface;
  m["dns-hijack"] = stringList(c.dnsHijack);
  m["strict-route"] = c.strictRoute;
  m["mtu"] = c.mtu;
  m["gso"] = c.gso;
  return m;
}

YAML::Node DNSYaml(const DNSConfig& c) {
  YAML::Node m(YAML::NodeType::Map);
  m["enable"] = c.enable;
  m["listen"] = StringNode(c.listen);
  m["ipv6"] = c.ipv6;
  m["prefer-h3"] = c.preferH3;
  // Checked without regard to case; written as the core spells it.
  m["enhanced-mode"] = StringNode(ToLowerASCII(TrimSpace(c.enhancedMode)));
  m["respect-rules"] = c.respectRules;
  m["fake-ip-range"] = StringNode(c.fakeIpRange);
  m["fake-ip-filter"] = stringList(c.fakeIpFilter);
  m["use-system-hosts"] = c.useSystemHosts;
  m["use-hosts"] = c.useHosts;
  m["default-nameserver"] = stringList(c.defaultNameserver);
  m["nameserver"] = stringList(c.nameserver);
  m["fallback"] = stringList(c.fallback);
  m["direct-nameserver"] = stringList(c.directNameserver);
  m["proxy-server-nameserver"] = stringList(c.proxyServerNameserver);
  m["nameserver-policy"] = stringMap(c.nameserverPolicy);
  m["fallback-filter"] = fallbackFilterYaml(c.fallbackFilter);
  return m;
}

Result<TunConfig> GetTunConfig() { return LoadSetting("tun", TunConfig{}); }
Result<DNSConfig> GetDNSConfig() { return LoadSetting("dns", DNSConfig{}); }
Result<NetworkConfig> GetNetworkConfig() { return LoadSetting("network", NetworkConfig{}); }

namespace {

// The schemes the core's resolver knows; a server without one is plain UDP.
bool knownServerScheme(std::string_view server) {
  std::size_t sep = server.find("://");
  if (sep == std::string_view::npos) return true;
  static const std::set<std::string, std::less<>> kSchemes = {
      "udp", "tcp", "tls", "https", "http", "quic", "system", "dhcp", "rcode"};
  return kSchemes.contains(ToLowerASCII(server.substr(0, sep)));
}

// A bootstrap server must be reachable without a resolver: its host is an
// IP address ("system://" asks the system, which needs none either).
bool plainIPServer(std::string_view server) {
  std::string_view rest = TrimSpace(server);
  if (std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    if (ToLowerASCII(rest.substr(0, sep)) == "system") return true;
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.starts_with('[')) {
    std::size_t end = rest.find(']');
    return end != std::string_view::npos && IsIPv6(rest.substr(1, end - 1)) &&
           (end + 1 == rest.size() || rest[end + 1] == ':');
  }
  // Exactly one colon means host:port. A bare IPv6 address has more than one colon and must not be
  // cut.
  if (std::count(rest.begin(), rest.end(), ':') == 1) rest = rest.substr(0, rest.find(':'));
  return IsIPAddress(rest);
}

}  // namespace

// The checks run in this order and the first failure is returned. With DNS off, nothing is checked
// at all, so a disabled record with empty lists is accepted.
Status ValidateDNSConfig(const DNSConfig& c) {
  if (!c.enable) return {};
  if (c.nameserver.empty()) return Fail("DNS включён, но список nameserver пуст");
  if (c.respectRules && c.proxyServerNameserver.empty()) {
    return Fail("respect-rules включён, но список proxy-server-nameserver пуст");
  }
  if (c.defaultNameserver.empty()) {
    return Fail("список default-nameserver пуст: нужен хотя бы один сервер с IP-адресом");
  }
  std::string mode = ToLowerASCII(TrimSpace(c.enhancedMode));
  if (mode != "normal" && mode != "fake-ip" && mode != "redir-host") {
    return Fail(Errorf("неизвестный режим enhanced-mode %q: допустимы normal, fake-ip, redir-host",
                       c.enhancedMode));
  }
  // Each list is paired with its YAML key so that the error text names the list that holds the bad
  // server.
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"default-nameserver", &c.defaultNameserver},
      {"nameserver", &c.nameserver},
      {"fallback", &c.fallback},
      {"direct-nameserver", &c.directNameserver},
      {"proxy-server-nameserver", &c.proxyServerNameserver}};
  for (const auto& [key, servers] : lists) {
    for (const std::string& server : *servers) {
      if (IsBlank(server)) return Fail(Errorf("пустой адрес DNS-сервера в списке %s", key));
      if (!knownServerScheme(TrimSpace(server))) {
        return Fail(Errorf("неизвестная схема DNS-сервера %q в списке %s", server, key));
      }
    }
  }
  // The default-nameserver list has already passed the scheme check above; here each entry must
  // also be an IP server.
  for (const std::string& server : c.defaultNameserver) {
    if (!plainIPServer(server)) {
      return Fail(Errorf("default-nameserver должен содержать только IP-адреса, а не %q", server));
    }
  }
  return {};
}

Status SaveNetworkConfig(const NetworkConfig& c) {
  if (auto s = ValidateNetworkConfig(c); !s) return s;
  return SaveSetting("network", c);
}

Status SaveDNSConfig(const DNSConfig& c) {
  if (auto s = ValidateDNSConfig(c); !s) return s;
  return SaveSetting("dns", c);
}

// --- application routing -------------------------------------------------------

AppRouting NormalizeAppRouting(AppRouting r) {
  // The comparison is case-sensitive: "Blacklist" does not match and becomes "off".
  if (r.mode != "blacklist" && r.mode != "whitelist") r.mode = "off";
  std::vector<std::string> apps;
  std::unordered_set<std::string> seen;
  for (const std::string& a : r.apps) {
    std::string app = ToLowerASCII(TrimSpace(a));
    // Duplicates are found after trimming and lower-casing, so " Chrome.exe" and "chrome.exe"
    // leave one "chrome.exe", at the position of the first.
    if (!app.empty() && seen.insert(app).second) apps.push_back(std::move(app));
  }
  r.apps = std::move(apps);
  return r;
}

Result<fs::path> AppRoutingPath(std::string_view id) {
  Result<std::string> name = ProfileFileID(id);
  if (!name) return Fail(name.error());
  return SubscriptionsDir() / PathFromUtf8(*name + "_apps.json");
}

Result<AppRouting> LoadAppRouting(std::string_view id) {
  Result<fs::path> path = AppRoutingPath(id);
  if (!path) return Fail(path.error());
  std::error_code ec;
  // With an error_code, a failing check does not throw. A missing file counts as no routing; any
  // other stat error is returned as a failure.
  if (!fs::exists(*path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Errorf("stat %s: %s", *path, sys::ErrorText(ec)));
    }
    return AppRouting{};
  }
  Result<std::string> bytes = ReadFile(*path);
  if (!bytes) return Fail(bytes.error());
  try {
    // Keys absent from the file keep AppRouting's defaults. Any JSON parse or type error falls
    // through to the catch block below.
    return NormalizeAppRouting(json::parse(*bytes).get<AppRouting>());
  } catch (const json::exception& e) {
    // Keep what the user had; routing falls back to "off" until it is saved again.
    fs::path backup = *path;
    // A later corrupt read overwrites this same backup name. A failed backup is only logged, and
    // the load still returns "off".
    backup += ".corrupt.bak";
    if (auto s = WriteFileAtomic(backup, *bytes, kFileMode); !s) {
      logger::Warnf("не удалось сохранить копию %s: %v", backup, s.error());
    }
    logger::Warnf("файл маршрутизации приложений %s повреждён (%s), режим off", *path, e.what());
    return AppRouting{};
  }
}

Status SaveAppRouting(std::string_view id, std::string_view mode,
                      const std::vector<std::string>& apps) {
  Result<fs::path> path = AppRoutingPath(id);
  if (!path) return Fail(path.error());
  // Normalising before the write means the file always holds a known mode and unique, lower-cased
  // app names.
  AppRouting r = NormalizeAppRouting(AppRouting{std::string(mode), apps});
  return WriteFileAtomic(*path, json(r).dump(), kFileMode);
}

namespace {

// Entries whose name is missing or blank are skipped. With no usable name, or no `proxy-groups`
// sequence, the result is "GLOBAL".
std::string firstGroupName(const YAML::Node& doc) {
  const YAML::Node groups = Field(doc, "proxy-groups");
  if (!groups.IsSequence()) return "GLOBAL";
  for (const YAML::Node& g : groups) {
    std::optional<std::string> name = StringValue(Field(g, "name"));
    if (name && !IsBlank(*name)) return *name;
  }
  return "GLOBAL";
}

}  // namespace

std::vector<std::string> ApplyAppRouting(const AppRouting& routing, std::vector<std::string> rules,
                                         const YAML::Node& doc) {
  // An empty app list returns the rules unchanged in every mode, and so does "off".
  if (routing.apps.empty()) return rules;
  std::vector<std::string> out;
  if (routing.mode == "blacklist") {
    // Example: apps {"a.exe"} and rules {"R1"} give {"PROCESS-NAME,a.exe,DIRECT", "R1"}; the app
    // rules come first so they match before any profile rule.
    out.reserve(routing.apps.size() + rules.size());
    for (const std::string& app : routing.apps)
      out.push_back(Sprintf("PROCESS-NAME,%s,DIRECT", app));
    out.insert(out.end(), std::make_move_iterator(rules.begin()),
               std::make_move_iterator(rules.end()));
    return out;
  }
  if (routing.mode == "whitelist") {
    // The profile's own rules are dropped entirely. Every listed app goes to the group, and
    // everything else goes DIRECT.
    std::string group = firstGroupName(doc);
    for (const std::string& app : routing.apps) {
      out.push_back(Sprintf("PROCESS-NAME,%s,%s", app, group));
    }
    out.emplace_back("MATCH,DIRECT");
    return out;
  }
  return rules;
}

// --- service routes, chains, switches ---------------------------------------------

const std::vector<ServiceDef>& ServiceCatalog() {
  // Fields in order: key, label, icon, geosite name, category. The order of entries is the order
  // shown on the page.
  static const std::vector<ServiceDef> catalog = {
      {"youtube", "YouTube", "▶️", "youtube", "media"},
      {"instagram", "Instagram", "📸", "instagram", "social"},
      {"tiktok", "TikTok", "🎵", "tiktok", "social"},
      {"discord", "Discord", "🎮", "discord", "social"},
      {"telegram", "Telegram", "✈️", "telegram", "social"},
      {"twitter", "X / Twitter", "𝕏", "twitter", "social"},
      {"facebook", "Facebook", "👥", "facebook", "social"},
      {"netflix", "Netflix", "🎬", "netflix", "media"},
      {"spotify", "Spotify", "🎧", "spotify", "media"},
      {"google", "Google", "🔍", "google", "popular"},
      {"openai", "ChatGPT / OpenAI", "🤖", "openai", "popular"},
      {"games", "Игры", "🕹️", "category-games", "popular"},
      {"ru", "Российские сайты", "🇷🇺", "category-ru", "ru"},
      {"ads", "Реклама и трекеры", "🚫", "category-ads-all", "block"},
      {"porn", "Взрослый контент", "🔞", "category-porn", "block"},
  };
  return catalog;
}

RouteConfig GetRouteConfig() { return LoadSetting("route_services", RouteConfig{}); }

std::vector<ProxyChain> GetChains() {
  return LoadSetting("proxy_chains", std::vector<ProxyChain>{});
}

// Defaults when the setting is absent: smart core off, smart route off, closing connections on
// switch on.
bool IsSmartCoreActive() { return LoadSetting("smart_core", false); }
bool IsSmartRouteActive() { return LoadSetting("smart_route", false); }
bool CloseConnOnSwitchEnabled() { return LoadSetting("close_conn_on_switch", true); }

}  // namespace tev::clash
