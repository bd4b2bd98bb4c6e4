// The complete profile: Build, Render and the entry point.
#include "base/format.h"
#include "base/text.h"
#include "core/xrayconv/convert/internal.h"

namespace tev::convert {

using yamlx::Commented;
using yamlx::FlowSeq;
using yamlx::MapPtr;
using yamlx::NewMap;
using yamlx::Seq;

namespace {

// Names and probe settings that every rendered group shares, resolved once from the options so
// that each group uses the same defaults.
struct Fixed {
  std::string selector, autoName, url;
  int interval;
};

// Blank or whitespace-only names fall back to "PROXY" and "AUTO", and a blank test URL falls back
// to kDefaultTestURL. Any other value is used trimmed. An interval below 1, including 0 and
// negatives, becomes 300.
Fixed fixedOf(const BuildOptions& o) {
  Fixed f;
  f.selector = IsBlank(o.SelectorName) ? "PROXY" : std::string(TrimSpace(o.SelectorName));
  f.autoName = IsBlank(o.AutoName) ? "AUTO" : std::string(TrimSpace(o.AutoName));
  f.url = IsBlank(o.TestURL) ? std::string(kDefaultTestURL) : std::string(TrimSpace(o.TestURL));
  f.interval = o.TestInterval < 1 ? 300 : o.TestInterval;
  return f;
}

Seq seqOf(const std::vector<std::string>& names) {
  Seq s;
  for (const std::string& n : names) s.items.emplace_back(n);
  return s;
}

// Only fallback, url-test and load-balance groups get the probe url and interval. On top of that,
// url-test gets a fixed tolerance and load-balance gets its strategy. A select group, or a group
// of any other type, carries only name, type and proxies.
MapPtr renderGroup(const Group& g, const Fixed& f) {
  MapPtr m = NewMap()->Set("name", g.Name)->Set("type", g.Type);
  if (g.Type == "fallback" || g.Type == "url-test" || g.Type == "load-balance") {
    m->Set("url", f.url)->Set("interval", f.interval);
  }
  if (g.Type == "url-test") m->Set("tolerance", 50);
  if (g.Type == "load-balance") m->SetStr("strategy", g.Strategy);
  m->Set("proxies", seqOf(g.Members));
  return m;
}

// Local, private, link-local and multicast ranges in IPv4 and IPv6. Each one becomes a DIRECT rule
// placed ahead of the catch-all.
constexpr std::string_view kDirectRanges[] = {"127.0.0.0/8",    "10.0.0.0/8",     "172.16.0.0/12",
                                              "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4",
                                              "::1/128",        "fc00::/7",       "fe80::/10"};

}  // namespace

// Keys are set in a fixed order: general settings, dns, proxies, proxy-groups, rules. The
// converted groups come first in proxy-groups. The selector and the auto group are appended after
// them, so their names must not clash with converted names.
MapPtr Build(const std::vector<MapPtr>& proxies, const std::vector<Group>& groups,
             const std::vector<std::string>& selectable, const BuildOptions& options) {
  Fixed f = fixedOf(options);
  MapPtr doc =
      NewMap()
          ->Set("mixed-port", options.MixedPort)
          ->Set("allow-lan", options.AllowLAN)
          ->Set("mode", "rule")
          ->Set("log-level", IsBlank(options.LogLevel) ? std::string("info")
                                                       : std::string(TrimSpace(options.LogLevel)))
          ->Set("ipv6", true)
          ->SetStr("external-controller", std::string(TrimSpace(options.ExternalController)));
  // The DNS block is constant: fake-IP mode with two DoH resolvers, whatever the options say.
  doc->Set("dns", NewMap()
                      ->Set("enable", true)
                      ->Set("ipv6", true)
                      ->Set("enhanced-mode", "fake-ip")
                      ->Set("fake-ip-range", "198.18.0.1/16")
                      ->Set("nameserver",
                            FlowSeq{"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}));
  Seq list;
  for (const MapPtr& p : proxies) list.items.emplace_back(p);
  doc->Set("proxies", list);

  Seq gs;
  for (const Group& g : groups) {
    MapPtr m = renderGroup(g, f);
    // A group with a note is wrapped in Commented so that the note travels with its map. A group
    // without a note is added bare.
    if (g.Note.empty()) {
      gs.items.emplace_back(m);
    } else {
      gs.items.emplace_back(Commented(g.Note, m));
    }
  }
  // The selector lists the auto group first, then every selectable name in the order given, then
  // DIRECT last. Example: selectable {"A","B"} gives [AUTO, A, B, DIRECT].
  std::vector<std::string> selectorMembers{f.autoName};
  selectorMembers.insert(selectorMembers.end(), selectable.begin(), selectable.end());
  selectorMembers.emplace_back("DIRECT");
  gs.items.emplace_back(NewMap()
                            ->Set("name", f.selector)
                            ->Set("type", "select")
                            ->Set("proxies", seqOf(selectorMembers)));
  // The auto group probes only the selectable names. It lists neither itself, the selector nor
  // DIRECT.
  gs.items.emplace_back(NewMap()
                            ->Set("name", f.autoName)
                            ->Set("type", "url-test")
                            ->Set("url", f.url)
                            ->Set("interval", f.interval)
                            ->Set("tolerance", 50)
                            ->Set("proxies", seqOf(selectable)));
  doc->Set("proxy-groups", gs);

  // The rules are every direct range with no-resolve, then a MATCH to the selector as the last
  // rule. The MATCH therefore only receives traffic that no range took.
  Seq rules;
  for (std::string_view r : kDirectRanges) {
    rules.items.emplace_back(Sprintf("IP-CIDR,%s,DIRECT,no-resolve", r));
  }
  rules.items.emplace_back("MATCH," + f.selector);
  doc->Set("rules", rules);
  return doc;
}

// An encoding failure is passed on as is. Each header line gets a "# " prefix, and the headers are
// separated from the YAML by one blank line. Without headers the YAML is returned unchanged.
tev::Result<std::string> Render(const MapPtr& document,
                                const std::vector<std::string>& headerLines) {
  auto yaml = yamlx::EncodeToString(document);
  if (!yaml) return Fail(yaml.error());
  if (headerLines.empty()) return *yaml;
  std::string out;
  for (const std::string& line : headerLines) out += "# " + line + "\n";
  out += "\n";
  out += *yaml;
  return out;
}

// The pipeline is parse, convert, build, render. It fails when the input does not parse, holds no
// configuration, or yields no proxy at all. Converter warnings do not stop it.
tev::Result<std::string> ToMihomoYAML(std::string_view input) {
  auto configs = xray::ParseConfigs(input);
  if (!configs) return Fail(Errorf("не похоже на Xray-конфигурацию: %w", configs.error()));
  if (configs->empty()) return Fail("в данных нет Xray-конфигураций");
  BuildOptions build;
  Options options;
  options.UDP = true;
  // The default selector and auto names are handed to the converter as reserved, because Build
  // will add groups under exactly those names.
  options.ReservedNames = {build.SelectorName, build.AutoName};
  auto converted = Convert(*configs, options);
  if (!converted) return Fail(converted.error());
  if (converted->Proxies.empty()) return Fail("не удалось сконвертировать ни одного узла");
  MapPtr doc = Build(converted->Proxies, converted->Groups, converted->Selectable(), build);
  return Render(doc, {std::string(kHeaderLine)});
}

}  // namespace tev::convert
