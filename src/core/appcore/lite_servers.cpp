/*
 * Builds the compact server list from a profile's YAML text. ParseLiteServers parses the document,
 * takes the main selector from its rules through MainSelectorOf, and turns each map entry of
 * proxies and proxy-groups into a LiteNode or LiteGroup, in file order. Entries that are not maps
 * and list items that are not scalars are skipped instead of failing; only a YAML parse error
 * fails the call. A group's remembered choice is used only while it is still one of its members.
 */
#include "core/appcore/lite_servers.h"

#include <algorithm>
#include <ranges>

#include "base/text.h"
#include "core/clash/yaml_doc.h"

namespace tev::appcore {

namespace {

// A scalar's text whatever the core would read it as ("123" included).
std::string scalarText(const YAML::Node& node) {
  // An absent field, or one holding a map or sequence, yields an empty string instead of an error.
  return node.IsDefined() && node.IsScalar() ? node.Scalar() : std::string();
}

std::vector<std::string> scalarList(const YAML::Node& node) {
  std::vector<std::string> out;
  // A missing field, or a single scalar where a list belongs, gives an empty list; map or sequence
  // items are dropped, so the result can be shorter than the YAML list.
  if (!node.IsDefined() || !node.IsSequence()) return out;
  for (const YAML::Node& item : node) {
    if (item.IsScalar()) out.push_back(item.Scalar());
  }
  return out;
}

LiteGroup liteGroup(const YAML::Node& g, const NodeChoices& choices) {
  LiteGroup group;
  group.name = scalarText(clash::Field(g, "name"));
  group.type = scalarText(clash::Field(g, "type"));
  group.members = scalarList(clash::Field(g, "proxies"));
  group.providers = scalarList(clash::Field(g, "use"));
  // Example: members [a, b] with remembered b select b, while a remembered c that is no longer a
  // member is ignored and a stays selected. A group with only `use` providers has no members, so
  // it stays unselected even with a remembered choice.
  if (!group.members.empty()) group.selected = group.members.front();
  if (auto chosen = choices.find(group.name); chosen != choices.end()) {
    if (std::ranges::find(group.members, chosen->second) != group.members.end()) {
      group.selected = chosen->second;
    }
  }
  return group;
}

}  // namespace

std::string MainSelectorOf(const std::vector<std::string>& rules) {
  // Walking backwards makes the last MATCH rule win; rules without a comma are skipped. Example: "
  // match , PROXY , no-resolve" gives "PROXY", because the part after the first comma is cut at
  // the next comma and trimmed.
  for (const std::string& rule : std::views::reverse(rules)) {
    std::string_view text = rule;
    std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) continue;
    if (!EqualFoldASCII(TrimSpace(text.substr(0, comma)), "MATCH")) continue;
    std::string_view rest = text.substr(comma + 1);
    return std::string(TrimSpace(rest.substr(0, rest.find(','))));
  }
  return {};
}

Result<LiteServers> ParseLiteServers(std::string_view profileText, const NodeChoices& choices) {
  Result<YAML::Node> doc = clash::ParseYamlMap(profileText);
  if (!doc) return Fail(doc.error());
  LiteServers out;
  out.selector = MainSelectorOf(scalarList(clash::Field(*doc, "rules")));
  for (const YAML::Node& p : clash::Field(*doc, "proxies")) {
    if (p.IsMap()) {
      out.nodes.push_back(
          {scalarText(clash::Field(p, "name")), scalarText(clash::Field(p, "type"))});
    }
  }
  for (const YAML::Node& g : clash::Field(*doc, "proxy-groups")) {
    if (g.IsMap()) out.groups.push_back(liteGroup(g, choices));
  }
  return out;
}

}  // namespace tev::appcore
