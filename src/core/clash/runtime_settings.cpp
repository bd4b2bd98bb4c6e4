#include "core/clash/runtime_settings.h"

#include <system_error>
#include <unordered_set>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/profiles.h"
#include "core/clash/yaml_doc.h"
#include "core/logger/logger.h"
#include "core/utils/files.h"
#include "core/utils/settings.h"

namespace tev::clash {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

template <typename T>
void readKey(const json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end()) it->get_to(out);
}

YAML::Node stringList(const std::vector<std::string>& items) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const std::string& s : items) seq.push_back(StringNode(s));
  return seq;
}

YAML::Node stringMap(const std::map<std::string, std::string>& items) {
  YAML::Node map(YAML::NodeType::Map);
  for (const auto& [k, v] : items) map.force_insert(StringNode(k), StringNode(v));
  return map;
}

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
  j = json{{"stack", c.stack},
           {"device", c.device},
           {"autoRoute", c.autoRoute},
           {"autoDetect", c.autoDetectInterface},
           {"dnsHijack", c.dnsHijack},
           {"strictRoute", c.strictRoute},
           {"mtu", c.mtu},
           {"gso", c.gso}};
}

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
  m["enhanced-mode"] = StringNode(c.enhancedMode);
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

// --- application routing -------------------------------------------------------

AppRouting NormalizeAppRouting(AppRouting r) {
  if (r.mode != "blacklist" && r.mode != "whitelist") r.mode = "off";
  std::vector<std::string> apps;
  std::unordered_set<std::string> seen;
  for (const std::string& a : r.apps) {
    std::string app = ToLowerASCII(TrimSpace(a));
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
  if (!fs::exists(*path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Errorf("stat %s: %s", *path, ec.message()));
    }
    return AppRouting{};
  }
  Result<std::string> bytes = ReadFile(*path);
  if (!bytes) return Fail(bytes.error());
  try {
    return NormalizeAppRouting(json::parse(*bytes).get<AppRouting>());
  } catch (const json::exception& e) {
    // Keep what the user had; routing falls back to "off" until it is saved again.
    fs::path backup = *path;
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
  AppRouting r = NormalizeAppRouting(AppRouting{std::string(mode), apps});
  return WriteFileAtomic(*path, json(r).dump(), kFileMode);
}

namespace {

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
  if (routing.apps.empty()) return rules;
  std::vector<std::string> out;
  if (routing.mode == "blacklist") {
    out.reserve(routing.apps.size() + rules.size());
    for (const std::string& app : routing.apps)
      out.push_back(Sprintf("PROCESS-NAME,%s,DIRECT", app));
    out.insert(out.end(), std::make_move_iterator(rules.begin()),
               std::make_move_iterator(rules.end()));
    return out;
  }
  if (routing.mode == "whitelist") {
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

bool IsSmartCoreActive() { return LoadSetting("smart_core", false); }
bool IsSmartRouteActive() { return LoadSetting("smart_route", false); }
bool CloseConnOnSwitchEnabled() { return LoadSetting("close_conn_on_switch", true); }

}  // namespace tev::clash
