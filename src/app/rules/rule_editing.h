// The rules page's operations on one profile's routing rules, one function
// per bound method of the facade.
//
// A section names what an edit changes: "local" and "subscription" the
// `rules` list of the profile's working copy, "add" and "delete" the two
// lists of a subscription's overlay. Deleting a "subscription" rule does not
// touch the working copy (a refresh would bring the rule back); it hides the
// rule through the overlay's delete list instead.
//
// Every operation runs entirely under the rule-storage lock, first brings the
// profile's rule storage to its current format, and writes nothing when a
// step before the write fails. Profile IDs must be plain file names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/clash/rules.h"

namespace tev::app {

Result<clash::RulePageData> GetRulePageData(std::string_view id);
Result<std::vector<std::string>> GetCustomRules(std::string_view id);
Status SaveCustomRules(std::string_view id, const std::vector<std::string>& rules);
Status SaveRuleSection(std::string_view id, std::string_view section,
                       const std::vector<std::string>& rules);
Status AddRule(std::string_view id, std::string_view section, std::string_view rule);
Status AddRuleFromForm(std::string_view id, std::string_view section,
                       const clash::BuildRuleRequest& form);
// An index outside the list, or an unknown section, changes nothing.
Status DeleteRule(std::string_view id, std::string_view section, int index);
Result<clash::RuleFormOptions> GetRuleFormOptions(std::string_view id);
// Retired: always fails.
Status SyncRules(std::string_view id);

}  // namespace tev::app
