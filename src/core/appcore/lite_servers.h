// A profile's server list as the compact layout shows it: the main selector
// (the group its final MATCH rule sends traffic to), the groups with their
// members and the remembered choice, and the plain nodes, all in file order.
// Read from the profile's text, so it works while the core is stopped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/appcore/offline_nodes.h"

namespace tev::appcore {

struct LiteGroup {
  std::string name;
  std::string type;
  std::vector<std::string> members;
  std::vector<std::string> providers;
  std::string selected;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(LiteGroup, name, type, members, providers, selected)

struct LiteNode {
  std::string name;
  std::string type;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(LiteNode, name, type)

struct LiteServers {
  std::string profileId;
  std::string selector;
  std::vector<LiteGroup> groups;
  std::vector<LiteNode> nodes;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(LiteServers, profileId, selector, groups, nodes)

// The target of the last rule of the form "MATCH,<target>" (any case, blanks
// around the parts allowed); empty when there is none.
std::string MainSelectorOf(const std::vector<std::string>& rules);

// Reads the list from a profile's YAML text; a group's `selected` is its
// member remembered in `choices`, else its first member.
Result<LiteServers> ParseLiteServers(std::string_view profileText, const NodeChoices& choices);

}  // namespace tev::appcore
