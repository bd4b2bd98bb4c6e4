// BuildRuntimeConfig and its steps, and the offline view of a profile.
//
// The document is never changed in place: every step that changes a
// section builds a new node for it and puts it in with WithKey. yaml-cpp's
// assignment to an existing node rebinds the node itself, which would also
// change every alias of an anchored value, and a node present twice in the
// written tree would come out as an anchor and an alias. New containers that
// take the document's own nodes are made in its node pool (NewNodeIn): a
// large profile would otherwise be re-indexed at every step.
#include "core/clash/runtime_config.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/controller_access.h"
#include "core/clash/internal.h"
#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/clash/tun_probe.h"
#include "core/clash/warp.h"
#include "core/clash/yaml_doc.h"
#include "core/logger/logger.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev::clash {
namespace {

using detail::SplitTrimmed;

std::mutex& buildMutex() {
  static std::mutex mu;
  return mu;
}

struct Settings {
  DNSConfig dns;
  TunConfig tun;
  NetworkConfig net;
};

Result<Settings> readSettings() {
  Result<DNSConfig> dns = GetDNSConfig();
  if (!dns) return Fail(Errorf("не удалось прочитать настройки DNS: %w", dns.error()));
  Result<TunConfig> tun = GetTunConfig();
  if (!tun) return Fail(Errorf("не удалось прочитать настройки TUN: %w", tun.error()));
  Result<NetworkConfig> net = GetNetworkConfig();
  if (!net) return Fail(Errorf("не удалось прочитать сетевые настройки: %w", net.error()));
  // Stored before they were checked on saving, or edited by hand: the core
  // would refuse the whole file, or listen somewhere nobody looks.
  if (auto s = ValidateNetworkConfig(*net); !s) {
    return Fail(Errorf("неверные сетевые настройки: %w", s.error()));
  }
  if (auto s = ValidateDNSConfig(*dns); !s) {
    return Fail(Errorf("неверные настройки DNS: %w", s.error()));
  }
  return Settings{std::move(*dns), std::move(*tun), std::move(*net)};
}

struct Base {
  YAML::Node doc;
  std::vector<std::string> rules;
};

bool isRuntimeID(std::string_view id) { return id.empty() || id == kRuntimeProfileID; }

Result<Base> readRuntimeBase(std::string_view id) {
  Result<ProfilePath> pp = ProfilePathByID(id);
  if (!pp) return Fail(pp.error());
  Result<std::string> bytes = ReadFile(pp->path);
  if (!bytes) {
    return Fail(Errorf("не удалось прочитать базовую конфигурацию: %w (путь: %s)", bytes.error(),
                       pp->path));
  }
  Result<YAML::Node> doc = ParseYamlMap(*bytes);
  if (!doc) return Fail(Errorf("не удалось разобрать базовую конфигурацию: %v", doc.error()));
  Result<std::vector<std::string>> rules = BuildRuntimeRules(id, *doc);
  if (!rules) return Fail(Errorf("не удалось построить runtime-правила: %w", rules.error()));
  return Base{*doc, std::move(*rules)};
}

Result<Base> readProfileBase(std::string_view id) {
  return WithRuleStorageLock([&]() -> Result<Base> {
    Result<YAML::Node> doc = ReadWorkingRootWithRecovery(id);
    if (!doc) {
      return Fail(Errorf("не удалось прочитать или восстановить конфигурацию: %w", doc.error()));
    }
    Result<std::vector<std::string>> rules = BuildRuntimeRules(id, *doc);
    if (!rules) return Fail(rules.error());
    return Base{*doc, std::move(*rules)};
  });
}

YAML::Node boolNode(bool b) { return YAML::Node(b); }
YAML::Node intNode(int i) { return YAML::Node(i); }

YAML::Node withoutKey(const YAML::Node& doc, std::string_view key) {
  YAML::Node out = NewNodeIn(doc, YAML::NodeType::Map);
  out.SetStyle(doc.Style());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) continue;
    out.force_insert(it->first, it->second);
  }
  return out;
}

YAML::Node stringSeq(const std::vector<std::string>& items) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const std::string& s : items) seq.push_back(StringNode(s));
  return seq;
}

// The document's own `rules` list when it already holds exactly `rules` (a
// profile without overlay or routing changes), else a new list: a large
// profile's rules are not rebuilt node by node for nothing.
YAML::Node rulesNode(const YAML::Node& doc, const std::vector<std::string>& rules) {
  const YAML::Node current = Field(doc, "rules");
  if (current.IsSequence() && current.size() == rules.size() &&
      ExtractRulesFromRootPublic(doc) == rules) {
    return current;
  }
  return stringSeq(rules);
}

std::string stringField(const YAML::Node& map, std::string_view key) {
  return StringValue(Field(map, key)).value_or("");
}

bool boolField(const YAML::Node& map, std::string_view key) {
  const YAML::Node n = Field(map, key);
  if (!n.IsScalar() || StringValue(n)) return false;
  std::string_view v = n.Scalar();
  return v == "true" || v == "True" || v == "TRUE";
}

// The core knows debug, info, warning, error and silent, and refuses the
// whole file for any other level; the program's own levels spell warning
// "warn" and know trace, fatal and panic.
std::string coreLogLevel(std::string_view level) {
  std::string l = ToLowerASCII(TrimSpace(level));
  if (l == "silent") return l;
  std::string norm = logger::NormalizeLevel(l);
  return norm == "warn" ? "warning" : norm;
}

// --- steps 3-5: mode and network --------------------------------------------------

YAML::Node applyMode(const YAML::Node& in, std::string_view profileID, std::string_view mode) {
  YAML::Node doc = in;
  if (!mode.empty()) doc = WithKey(doc, "mode", StringNode(mode));
  if (profileID.empty()) return doc;
  // Per-application routing only works through rules.
  Result<AppRouting> routing = LoadAppRouting(profileID);
  if (routing && (routing->mode == "blacklist" || routing->mode == "whitelist") &&
      !routing->apps.empty()) {
    doc = WithKey(doc, "mode", StringNode("rule"));
  }
  return doc;
}

YAML::Node applyNetwork(const YAML::Node& in, const NetworkConfig& net) {
  YAML::Node doc = in;
  doc = WithKey(doc, "ipv6", boolNode(net.ipv6));
  doc = WithKey(doc, "unified-delay", boolNode(net.unifiedDelay));
  doc = WithKey(doc, "tcp-concurrent", boolNode(net.tcpConcurrent));
  // The core's own keys: keep-alive is on unless disabled, the interval is
  // in seconds (0: the system's default). tcp-keep-alive and
  // tcp-keep-alive-interval are read by no core; a runtime file written
  // by an earlier version still carries them and loses them here.
  doc = withoutKey(withoutKey(doc, "tcp-keep-alive"), "tcp-keep-alive-interval");
  doc = WithKey(doc, "disable-keep-alive", boolNode(!net.tcpKeepAlive));
  doc = WithKey(doc, "keep-alive-interval", intNode(net.tcpKeepAliveInterval));
  if (!net.hosts.empty()) {
    if (Result<YAML::Node> hosts = ParseYamlMap(net.hosts)) doc = WithKey(doc, "hosts", *hosts);
  }
  return doc;
}

// --- steps 6-8: TUN, DNS, test URL ------------------------------------------------

YAML::Node applyTun(const YAML::Node& doc, TunConfig tun, bool enable) {
  if (tun.stack == "mips") {
    TunCapabilities caps = GetTunCapabilities();
    if (caps.status != "supported") {
      logger::Warnf("MIPS сохранён, но runtime использует gVisor: %s", caps.reason);
      tun.stack = "gvisor";
    }
  }
  tun.enable = enable;
  return WithKey(doc, "tun", TunYaml(tun));
}

YAML::Node applyTestURL(const YAML::Node& doc, const std::string& url) {
  const YAML::Node groups = Field(doc, "proxy-groups");
  if (url.empty() || !groups.IsSequence()) return doc;
  YAML::Node out = NewNodeIn(doc, YAML::NodeType::Sequence);
  out.SetStyle(groups.Style());
  for (const YAML::Node& g : groups) {
    std::string type = stringField(g, "type");
    bool tested = type == "url-test" || type == "fallback" || type == "load-balance";
    out.push_back(tested && g.IsMap() ? WithKey(g, "url", StringNode(url)) : g);
  }
  return WithKey(doc, "proxy-groups", out);
}

// --- step 9: smart group -----------------------------------------------------------

bool hasGroupNamed(const YAML::Node& doc, std::string_view name) {
  const YAML::Node groups = Field(doc, "proxy-groups");
  if (!groups.IsSequence()) return false;
  for (const YAML::Node& g : groups) {
    if (stringField(g, "name") == name) return true;
  }
  return false;
}

YAML::Node smartGroup() {
  YAML::Node g(YAML::NodeType::Map);
  g["name"] = StringNode(kSmartGroupName);
  g["type"] = StringNode("smart");
  g["include-all"] = true;
  g["uselightgbm"] = true;
  g["collectdata"] = true;
  g["strategy"] = StringNode("sticky-sessions");
  return g;
}

YAML::Node applySmartGroup(const YAML::Node& doc) {
  bool hasNodes = Field(doc, "proxies").IsSequence() || Field(doc, "proxy-providers").IsMap();
  if (!hasNodes || hasGroupNamed(doc, kSmartGroupName)) return doc;
  YAML::Node out = NewNodeIn(doc, YAML::NodeType::Sequence);
  out.push_back(smartGroup());
  const YAML::Node groups = Field(doc, "proxy-groups");
  if (groups.IsSequence()) {
    out.SetStyle(groups.Style());
    for (const YAML::Node& g : groups) out.push_back(g);
  }
  return WithKey(doc, "proxy-groups", out);
}

// The stock core refuses `type: smart`, so the group goes when the smart
// core does: a runtime file built for the smart core carries it into a
// rebuild on top of itself. Rules routed to it have lost their own
// targets; only the profile can give them back.
Result<YAML::Node> withoutSmartGroup(const YAML::Node& doc, const std::vector<std::string>& rules) {
  const YAML::Node groups = Field(doc, "proxy-groups");
  if (!groups.IsSequence()) return doc;
  auto isOurs = [](const YAML::Node& g) {
    return stringField(g, "name") == kSmartGroupName && stringField(g, "type") == "smart";
  };
  bool found = false;
  for (const YAML::Node& g : groups) found = found || isOurs(g);
  if (!found) return doc;
  for (const std::string& rule : rules) {
    std::vector<std::string> f = SplitTrimmed(rule, ',');
    std::size_t target = detail::RuleTargetIndex(f);
    if (target != std::string::npos && f[target] == kSmartGroupName) {
      return Fail(
          Error("правила направлены в группу ⚡ Смарт, а установлено обычное ядро: "
                "выберите профиль, чтобы собрать конфигурацию заново"));
    }
  }
  YAML::Node out = NewNodeIn(doc, YAML::NodeType::Sequence);
  out.SetStyle(groups.Style());
  for (const YAML::Node& g : groups) {
    if (!isOurs(g)) out.push_back(g);
  }
  return WithKey(doc, "proxy-groups", out);
}

// --- step 13: ports ------------------------------------------------------------------

// A port written as a number (or a text of one), else 0.
int portField(const YAML::Node& map, std::string_view key) {
  const YAML::Node n = Field(map, key);
  return n.IsScalar() ? detail::PortNumber(TrimSpace(n.Scalar())) : 0;
}

// The ports the document's `listeners` entries open.
std::set<int> listenerPorts(const YAML::Node& doc) {
  std::set<int> ports;
  const YAML::Node listeners = Field(doc, "listeners");
  if (!listeners.IsSequence()) return ports;
  for (const YAML::Node& l : listeners) {
    if (int p = portField(l, "port"); p != 0) ports.insert(p);
  }
  return ports;
}

// `doc` without the `listeners` entries that would open one of `ours`: the
// system proxy and the controller client point at our ports, so they win.
YAML::Node withoutListenersOn(const YAML::Node& doc, const std::set<int>& ours) {
  const YAML::Node listeners = Field(doc, "listeners");
  if (!listeners.IsSequence()) return doc;
  YAML::Node kept = NewNodeIn(doc, YAML::NodeType::Sequence);
  kept.SetStyle(listeners.Style());
  bool dropped = false;
  for (const YAML::Node& l : listeners) {
    int port = portField(l, "port");
    if (port != 0 && ours.contains(port)) {
      logger::Warnf("слушатель профиля %q убран: порт %d нужен самой программе",
                    stringField(l, "name"), port);
      dropped = true;
      continue;
    }
    kept.push_back(l);
  }
  return dropped ? WithKey(doc, "listeners", kept) : doc;
}

// The core opens the plain listeners before the mixed one, so a profile's
// own `port` or `socks-port` beside our mixed port would take it (or
// collide with each other): with a mixed port, the profile's plain ports
// go; in the port-only mode the mixed port goes, and so does any other
// plain port that equals ours.
YAML::Node withOurProxyPort(const YAML::Node& in, int mixedPort, int plainPort) {
  YAML::Node doc = in;
  if (mixedPort != 0) {
    for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port"}) {
      doc = withoutKey(doc, key);
    }
    return WithKey(doc, "mixed-port", intNode(mixedPort));
  }
  doc = WithKey(doc, "port", intNode(plainPort));
  doc = withoutKey(doc, "mixed-port");
  for (const char* key : {"socks-port", "redir-port", "tproxy-port"}) {
    if (plainPort != 0 && portField(doc, key) == plainPort) doc = withoutKey(doc, key);
  }
  return doc;
}

YAML::Node applyPorts(const YAML::Node& in, const NetworkConfig& net) {
  int want = net.mixedPort;
  if (want == 0) want = net.port != 0 ? 0 : 7890;
  std::string controller = std::string(TrimSpace(net.externalController));
  if (controller.empty()) controller = "127.0.0.1:9090";
  detail::ResolvedPorts r = detail::resolveRuntimePorts(want, controller, listenerPorts(in));
  YAML::Node doc = withOurProxyPort(in, r.port, net.port);
  std::set<int> ours = {r.port != 0 ? r.port : net.port};
  std::string host, portText;
  if (detail::SplitHostPort(r.controller, host, portText)) {
    ours.insert(detail::PortNumber(portText));
  }
  ours.erase(0);
  doc = withoutListenersOn(doc, ours);
  doc = WithKey(doc, "allow-lan", boolNode(net.allowLan));
  doc = WithKey(doc, "external-controller", StringNode(r.controller));
  doc = WithKey(doc, "secret", StringNode(APISecret()));
  UpdateAPIBaseURL(r.controller);
  return doc;
}

// --- the whole build ----------------------------------------------------------------

Result<YAML::Node> buildDocument(std::string_view profileID, std::string_view mode,
                                 std::string_view logLevel, bool tun) {
  Result<Settings> settings = readSettings();
  if (!settings) return Fail(settings.error());
  std::string id(TrimSpace(profileID));
  Result<Base> base = isRuntimeID(id) ? readRuntimeBase(id) : readProfileBase(id);
  if (!base) return Fail(base.error());
  YAML::Node doc = applyMode(base->doc, id, mode);
  doc = applyNetwork(doc, settings->net);
  doc = applyTun(doc, settings->tun, tun);
  if (settings->dns.enable) doc = WithKey(doc, "dns", DNSYaml(settings->dns));
  doc = applyTestURL(doc, settings->net.testUrl);
  const bool smart = IsSmartCoreActive();
  if (smart) {
    doc = applySmartGroup(doc);
  } else {
    Result<YAML::Node> stock = withoutSmartGroup(doc, base->rules);
    if (!stock) return Fail(stock.error());
    doc = *stock;
  }
  doc = injectWarp(doc);
  doc = ApplyProxyChains(doc, GetChains());
  std::vector<std::string> rules = std::move(base->rules);
  if (smart && IsSmartRouteActive()) rules = SmartRoutedRules(std::move(rules));
  doc = applyPorts(doc, settings->net);
  doc =
      WithKey(doc, "rules", rulesNode(doc, WithServiceRoutes(GetRouteConfig(), std::move(rules))));
  doc = WithKey(doc, "log-level", StringNode(coreLogLevel(logLevel)));
  if (auto s = ValidateClashReferences(doc); !s) {
    return Fail(Errorf("проверка целостности ссылок конфигурации не пройдена: %w", s.error()));
  }
  return doc;
}

}  // namespace

Status BuildRuntimeConfig(std::string_view profileID, std::string_view mode,
                          std::string_view logLevel, bool tun) {
  std::lock_guard lock(buildMutex());
  Result<YAML::Node> doc = buildDocument(profileID, mode, logLevel, tun);
  if (!doc) return Fail(doc.error());
  Result<std::string> text = EncodeYaml(*doc);
  if (!text) return Fail(text.error());
  return WriteFileAtomic(GetRuntimeConfigPath(), *text, kFileMode);
}

// --- proxy chains ---------------------------------------------------------------------

namespace {

std::map<std::string, YAML::Node> proxiesByName(const YAML::Node& proxies) {
  std::map<std::string, YAML::Node> out;
  for (const YAML::Node& p : proxies) {
    if (auto name = StringValue(Field(p, "name"))) out.emplace(*name, p);
  }
  return out;
}

std::vector<std::string> usableHops(const ProxyChain& chain,
                                    const std::map<std::string, YAML::Node>& own) {
  std::vector<std::string> hops;
  for (const std::string& n : chain.nodes) {
    if (n.empty()) continue;
    if (!own.contains(n)) return {};
    hops.push_back(n);
  }
  return hops.size() >= 2 ? hops : std::vector<std::string>{};
}

bool offersChains(const YAML::Node& g, const std::map<std::string, YAML::Node>& own) {
  if (stringField(g, "type") != "select") return false;
  if (boolField(g, "include-all") || boolField(g, "include-all-proxies")) return false;
  std::string name = stringField(g, "name");
  if (name.starts_with("🔗 ") || name.starts_with("⛓ ")) return false;
  const YAML::Node members = Field(g, "proxies");
  if (!members.IsSequence()) return false;
  for (const YAML::Node& m : members) {
    if (auto member = StringValue(m); member && own.contains(*member)) return true;
  }
  return false;
}

YAML::Node offerChains(const YAML::Node& doc, const std::vector<std::string>& chainNames,
                       const std::map<std::string, YAML::Node>& own) {
  const YAML::Node groups = Field(doc, "proxy-groups");
  if (!groups.IsSequence()) return doc;
  YAML::Node out = NewNodeIn(doc, YAML::NodeType::Sequence);
  out.SetStyle(groups.Style());
  for (const YAML::Node& g : groups) {
    if (!offersChains(g, own)) {
      out.push_back(g);
      continue;
    }
    const YAML::Node members = Field(g, "proxies");
    YAML::Node list = NewNodeIn(doc, YAML::NodeType::Sequence);
    list.SetStyle(members.Style());
    for (const YAML::Node& m : members) list.push_back(m);
    for (const std::string& c : chainNames) list.push_back(StringNode(c));
    out.push_back(WithKey(g, "proxies", list));
  }
  return WithKey(doc, "proxy-groups", out);
}

}  // namespace

YAML::Node ApplyProxyChains(const YAML::Node& doc, const std::vector<ProxyChain>& chains) {
  const YAML::Node proxies = Field(doc, "proxies");
  if (chains.empty() || !proxies.IsSequence() || proxies.size() == 0) return doc;
  const std::map<std::string, YAML::Node> own = proxiesByName(proxies);
  std::set<std::string> taken;  // every name the document will hold
  for (const auto& [name, node] : own) taken.insert(name);
  const YAML::Node groups = Field(doc, "proxy-groups");
  if (groups.IsSequence()) {
    for (const YAML::Node& g : groups) taken.insert(stringField(g, "name"));
  }
  YAML::Node all = NewNodeIn(doc, YAML::NodeType::Sequence);
  all.SetStyle(proxies.Style());
  for (const YAML::Node& p : proxies) all.push_back(p);
  std::vector<std::string> chainNames;
  for (const ProxyChain& chain : chains) {
    if (IsBlank(chain.name)) continue;
    std::vector<std::string> hops = usableHops(chain, own);
    if (hops.empty()) continue;
    std::vector<std::string> names;
    for (std::size_t i = 1; i < hops.size(); ++i) {
      names.push_back(i + 1 == hops.size() ? "🔗 " + chain.name : Sprintf("⛓ %s %d", chain.name, i));
    }
    // A second chain of the same name (or a name a proxy already has) would
    // give the core two proxies of one name, and it would refuse the file.
    bool clash = false;
    for (const std::string& n : names) clash = clash || taken.contains(n);
    if (clash) {
      logger::Warnf("цепочка %q пропущена: имя уже занято", chain.name);
      continue;
    }
    std::string previous = hops[0];
    for (std::size_t i = 1; i < hops.size(); ++i) {
      YAML::Node copy = YAML::Clone(own.at(hops[i]));
      copy = WithKey(copy, "name", StringNode(names[i - 1]));
      copy = WithKey(copy, "dialer-proxy", StringNode(previous));
      all.push_back(copy);
      taken.insert(names[i - 1]);
      previous = names[i - 1];
    }
    chainNames.push_back(names.back());
  }
  if (chainNames.empty()) return doc;
  return offerChains(WithKey(doc, "proxies", all), chainNames, own);
}

// --- service routes and smart routing ------------------------------------------------

std::vector<std::string> WithServiceRoutes(const RouteConfig& cfg, std::vector<std::string> rules) {
  if (!cfg.enabled || cfg.services.empty()) return rules;
  static const std::pair<std::string_view, std::string_view> kActions[] = {
      {"reject", "REJECT"}, {"direct", "DIRECT"}, {"proxy", "PROXY"}};
  std::vector<std::string> emitted;
  for (const auto& [action, policy] : kActions) {
    for (const ServiceDef& s : ServiceCatalog()) {
      auto it = cfg.services.find(s.key);
      if (it == cfg.services.end() || it->second != action || s.geosite.empty()) continue;
      emitted.push_back("GEOSITE," + s.geosite + "," + std::string(policy));
    }
  }
  if (auto ru = cfg.services.find("ru"); ru != cfg.services.end()) {
    std::string policy = ru->second == "direct"   ? "DIRECT"
                         : ru->second == "reject" ? "REJECT"
                                                  : "PROXY";
    emitted.push_back("GEOIP,RU," + policy + ",no-resolve");
  }
  std::unordered_set<std::string> present;
  for (const std::string& r : rules) present.insert(std::string(TrimSpace(r)));
  std::vector<std::string> out;
  for (std::string& r : emitted) {
    if (present.insert(r).second) out.push_back(std::move(r));
  }
  out.insert(out.end(), std::make_move_iterator(rules.begin()),
             std::make_move_iterator(rules.end()));
  return out;
}

namespace {

bool keepsTarget(const std::string& field) {
  std::string t = detail::UpperASCII(TrimSpace(field));
  return t == "DIRECT" || t == "REJECT" || t == "REJECT-DROP" || t == "PASS" || t == "COMPATIBLE" ||
         TrimSpace(field) == kSmartGroupName;
}

std::string smartRouted(const std::string& rule) {
  std::vector<std::string> f = detail::SplitAt(rule, ',');
  if (f.size() < 2) return rule;
  // A SUB-RULE's target is a sub-rule set, not a proxy.
  if (detail::UpperASCII(TrimSpace(f[0])) == "SUB-RULE") return rule;
  std::size_t target = detail::RuleTargetIndex(f);
  if (target == std::string::npos || keepsTarget(f[target])) return rule;
  f[target] = std::string(kSmartGroupName);
  return detail::Join(f, ",");
}

}  // namespace

std::vector<std::string> SmartRoutedRules(std::vector<std::string> rules) {
  for (std::string& r : rules) r = smartRouted(r);
  return rules;
}

// --- the offline view -----------------------------------------------------------------

std::vector<std::string> ExtractGroupOrder(std::string_view bytes) {
  std::vector<std::string> names;
  if (bytes.empty()) return names;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(bytes));
  } catch (const std::exception&) {
    return names;
  }
  const YAML::Node groups = Field(root, "proxy-groups");
  if (!groups.IsSequence()) return names;
  for (const YAML::Node& g : groups) {
    if (!g.IsMap()) continue;
    for (auto it = g.begin(); it != g.end(); ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == "name") {
        if (it->second.IsScalar()) names.push_back(it->second.Scalar());
        break;
      }
    }
  }
  return names;
}

namespace {

std::string shownGroupType(const std::string& type) {
  if (type == "select") return "Selector";
  if (type == "url-test") return "URLTest";
  if (type == "fallback") return "Fallback";
  if (type == "load-balance") return "LoadBalance";
  return type;
}

// Names and types as text, whatever their scalar kind.
std::string scalarField(const YAML::Node& map, std::string_view key) {
  const YAML::Node n = Field(map, key);
  return n.IsScalar() ? n.Scalar() : "";
}

nlohmann::json offlineGroups(const YAML::Node& doc) {
  nlohmann::json groups = nlohmann::json::object();
  const YAML::Node proxies = Field(doc, "proxies");
  if (proxies.IsSequence()) {
    for (const YAML::Node& p : proxies) {
      std::string name = scalarField(p, "name");
      groups[name] = {{"name", name}, {"type", scalarField(p, "type")}};
    }
  }
  const YAML::Node pgs = Field(doc, "proxy-groups");
  if (!pgs.IsSequence()) return groups;
  for (const YAML::Node& g : pgs) {
    std::string name = scalarField(g, "name");
    nlohmann::json all = nlohmann::json::array();
    const YAML::Node members = Field(g, "proxies");
    if (members.IsSequence()) {
      for (const YAML::Node& m : members) {
        if (auto s = StringValue(m)) all.push_back(*s);
      }
    }
    groups[name] = {{"name", name},
                    {"type", shownGroupType(scalarField(g, "type"))},
                    {"now", ""},
                    {"all", all}};
  }
  return groups;
}

}  // namespace

Result<nlohmann::json> GetOfflineData(std::string_view profileID) {
  std::lock_guard lock(buildMutex());
  Result<ProfilePath> pp = ProfilePathByIDStrict(profileID);
  if (!pp) return Fail(pp.error());
  Result<std::string> bytes = ReadFile(pp->path);
  if (!bytes) return Fail(bytes.error());
  Result<YAML::Node> doc = ParseYamlMap(*bytes);
  if (!doc) return Fail(doc.error());
  return nlohmann::json{{"mode", scalarField(*doc, "mode")},
                        {"groups", offlineGroups(*doc)},
                        {"groupOrder", ExtractGroupOrder(*bytes)}};
}

}  // namespace tev::clash
