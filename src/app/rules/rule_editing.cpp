/*
 * Implements the rules page's operations by sending each public call through withProfile, which
 * normalizes the ID, takes the rule-storage lock and migrates storage before running a per-profile
 * step. An edit reads either the working copy or the overlay and lets a small lambda change one
 * RuleList in memory. The result is written back only when that lambda returns true, so a rejected
 * delete index writes nothing. Local profiles edit the working copy's `rules` directly. Remote
 * ones keep the subscription's rules and record changes in the overlay's add and delete lists,
 * which pageData combines into the effective list.
 */
#include "app/rules/rule_editing.h"

#include <functional>
#include <type_traits>

#include "base/format.h"
#include "core/clash/profiles.h"
#include "core/clash/yaml_doc.h"
#include "core/utils/files.h"

namespace tev::app {
namespace {

using RuleList = std::vector<std::string>;

// "local" and "subscription" both name the working copy's `rules` list, so saving or adding to
// either rewrites the same list; only DeleteRule treats "subscription" differently.
bool isWorkingCopySection(std::string_view section) {
  return section == "local" || section == "subscription";
}
bool isOverlaySection(std::string_view section) { return section == "add" || section == "delete"; }

// A profile missing from the subscription index counts as not remote, so pageData shows it as
// local.
bool isRemote(const std::string& id) {
  std::optional<clash::SubIndexItem> entry = clash::FindSubIndexByID(id);
  return entry && entry->type == "remote";
}

// Example: index 3 with size 3 is out of range, and -1 is rejected by the first test before any
// cast.
bool validIndex(int index, std::size_t size) {
  return index >= 0 && static_cast<std::size_t>(index) < size;
}

// Keeps the parsed root beside its extracted rules so writeRules can set just the `rules` key and
// encode the rest of the document as read.
struct WorkingCopy {
  YAML::Node root;
  RuleList rules;  // the string entries of its `rules`
};

Result<WorkingCopy> readWorkingCopy(const std::string& id) {
  Result<YAML::Node> root = clash::ReadWorkingRootWithRecovery(id);
  if (!root) return Fail(root.error());
  return WorkingCopy{*root, clash::ExtractRulesFromRootPublic(*root)};
}

Status writeRules(const std::string& id, const YAML::Node& root, const RuleList& rules) {
  // A new sequence built from `rules`, so entries of the old `rules` that were not strings are not
  // carried over.
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const std::string& r : rules) seq.push_back(clash::StringNode(r));
  Result<std::string> text = clash::EncodeYaml(clash::WithKey(root, "rules", seq));
  if (!text) return Fail(text.error());
  Result<std::filesystem::path> path = clash::WorkingConfigPath(id);
  if (!path) return Fail(path.error());
  return WriteFileAtomic(*path, *text, kFileMode);
}

// Changes the working copy's rule list with `edit`; writes only when `edit`
// reports a change.
Status editWorkingRules(const std::string& id, const std::function<bool(RuleList&)>& edit) {
  Result<WorkingCopy> doc = readWorkingCopy(id);
  if (!doc) return Fail(doc.error());
  // An edit that reports no change returns success without touching the file.
  if (!edit(doc->rules)) return {};
  return writeRules(id, doc->root, doc->rules);
}

// The same for one list of the overlay ("add" or "delete"); the other list is kept.
Status editOverlayList(const std::string& id, std::string_view section,
                       const std::function<bool(RuleList&)>& edit) {
  Result<clash::RuleOverlay> overlay = clash::LoadRuleOverlay(id);
  if (!overlay) return Fail(overlay.error());
  // Any section other than "add" edits the delete list; both callers pass this only after
  // isOverlaySection accepted the section.
  if (!edit(section == "add" ? overlay->add : overlay->del)) return {};
  // Both lists are saved together, so the one left alone is written back as loaded.
  return clash::SaveRuleOverlay(id, overlay->add, overlay->del);
}

// Runs `fn(id)` for a valid profile ID under the rule-storage lock, after
// the profile's rule storage is brought to its current format. A failure of
// that step stops the page's read operations and is ignored by the edits,
// unless the migration had begun: the legacy file is then migrated again
// later, which would undo the edit.
enum class OnMigrationError { kFail, kIgnore };

template <typename F>
std::invoke_result_t<F&, const std::string&> withProfile(std::string_view rawID,
                                                         OnMigrationError onError, F&& fn) {
  // Normalization runs before the lock, so a rejected ID fails without locking or migrating.
  Result<std::string> id = clash::NormalizeProfileID(rawID);
  if (!id) return Fail(id.error());
  return clash::WithRuleStorageLock([&]() -> std::invoke_result_t<F&, const std::string&> {
    Status migrated = clash::EnsureRuleStorageMigratedLocked(*id);
    // Example: an edit (kIgnore) whose migration failed with some other error still runs `fn`;
    // with ErrRuleMigrationUnfinished it returns the wrapped error instead.
    if (!migrated && (onError == OnMigrationError::kFail ||
                      IsError(migrated.error(), clash::ErrRuleMigrationUnfinished))) {
      return Fail(Errorf("не удалось мигрировать хранилище правил: %w", migrated.error()));
    }
    return fn(*id);
  });
}

Result<clash::RulePageData> pageData(const std::string& id) {
  Result<WorkingCopy> doc = readWorkingCopy(id);
  if (!doc) return Fail(doc.error());
  clash::RulePageData data;
  // A local profile's working copy serves as both its local and its effective rules.
  if (!isRemote(id)) {
    data.configType = "local";
    data.localRules = doc->rules;
    data.effectiveRules = doc->rules;
    return data;
  }
  Result<clash::RuleOverlay> overlay = clash::LoadRuleOverlay(id);
  if (!overlay) return Fail(overlay.error());
  data.configType = "remote";
  // Shown without the deleted rules, so an index into this list is the same index
  // hideSubscriptionRule resolves.
  data.subscriptionRules = clash::ApplyDeleteOnly(doc->rules, overlay->del);
  data.addRules = overlay->add;
  data.deleteRules = overlay->del;
  data.effectiveRules = clash::ApplyRuleOverlay(doc->rules, overlay->add, overlay->del);
  return data;
}

Status saveSection(const std::string& id, std::string_view section, const RuleList& rules) {
  // The whole list is sanitized before any file is read, so an invalid entry fails the save with
  // nothing written.
  Result<RuleList> clean = clash::SanitizeRuleList(rules);
  if (!clean) return Fail(clean.error());
  auto replace = [&](RuleList& list) {
    list = *clean;
    return true;
  };
  // `replace` always reports a change, so a save rewrites the file even when the list is
  // unchanged.
  if (isWorkingCopySection(section)) return editWorkingRules(id, replace);
  if (isOverlaySection(section)) return editOverlayList(id, section, replace);
  // An unknown section fails here, whereas DeleteRule ignores one.
  return Fail(Errorf("invalid section to save: %s", section));
}

Status addLine(const std::string& id, std::string_view section, std::string_view rule) {
  Result<std::string> line = clash::SanitizeRuleLine(rule);
  if (!line) return Fail(line.error());
  auto putFirst = [&](RuleList& list) {
    // The new rule goes first: adding R to [A, B] gives [R, A, B].
    list.insert(list.begin(), *line);
    return true;
  };
  if (isWorkingCopySection(section)) return editWorkingRules(id, putFirst);
  if (isOverlaySection(section)) return editOverlayList(id, section, putFirst);
  return Fail(Errorf("invalid section for adding: %s", section));
}

// Hides the rule at `index` of the subscription's visible rules (its rules
// without the deleted ones) by putting it first in the delete list.
Status hideSubscriptionRule(const std::string& id, int index) {
  Result<WorkingCopy> doc = readWorkingCopy(id);
  if (!doc) return Fail(doc.error());
  Result<clash::RuleOverlay> overlay = clash::LoadRuleOverlay(id);
  if (!overlay) return Fail(overlay.error());
  // Example: rules [A, B, C] and delete list [B] give visible [A, C]; index 1 hides C and the
  // delete list becomes [C, B].
  RuleList visible = clash::ApplyDeleteOnly(doc->rules, overlay->del);
  // An index outside the visible list returns success and writes nothing, as in DeleteRule's other
  // sections.
  if (!validIndex(index, visible.size())) return {};
  overlay->del.insert(overlay->del.begin(), visible[static_cast<std::size_t>(index)]);
  return clash::SaveRuleOverlay(id, overlay->add, overlay->del);
}

}  // namespace

Result<clash::RulePageData> GetRulePageData(std::string_view id) {
  // A page read stops on any migration error.
  return withProfile(id, OnMigrationError::kFail, pageData);
}

Result<std::vector<std::string>> GetCustomRules(std::string_view id) {
  Result<clash::RulePageData> data = GetRulePageData(id);
  if (!data) return Fail(data.error());
  // For a remote profile this is the subscription's rules with the overlay applied.
  return std::move(data->effectiveRules);
}

Status SaveCustomRules(std::string_view id, const std::vector<std::string>& rules) {
  return withProfile(id, OnMigrationError::kIgnore, [&](const std::string& pid) -> Status {
    // Remote profiles are refused here; local ones replace the "local" section.
    if (isRemote(pid)) {
      return Fail(
          "старый интерфейс сохранения правил устарел, для удалённых конфигураций используйте "
          "AddRule/DeleteRule/SaveRuleSection");
    }
    return saveSection(pid, "local", rules);
  });
}

Status SaveRuleSection(std::string_view id, std::string_view section,
                       const std::vector<std::string>& rules) {
  return withProfile(id, OnMigrationError::kIgnore,
                     [&](const std::string& pid) { return saveSection(pid, section, rules); });
}

Status AddRule(std::string_view id, std::string_view section, std::string_view rule) {
  return withProfile(id, OnMigrationError::kIgnore,
                     [&](const std::string& pid) { return addLine(pid, section, rule); });
}

Status AddRuleFromForm(std::string_view id, std::string_view section,
                       const clash::BuildRuleRequest& form) {
  // The form is turned into rule text before the ID is checked or the lock taken, then added
  // exactly like typed text, so AddRule sanitizes it again.
  Result<std::string> rule = clash::BuildRuleFromForm(form.type, form.payload, form.policy);
  if (!rule) return Fail(rule.error());
  return AddRule(id, section, *rule);
}

Status DeleteRule(std::string_view id, std::string_view section, int index) {
  return withProfile(id, OnMigrationError::kIgnore, [&](const std::string& pid) -> Status {
    auto eraseAt = [&](RuleList& list) {
      // A bad index reports no change, so nothing is written.
      if (!validIndex(index, list.size())) return false;
      list.erase(list.begin() + index);
      return true;
    };
    if (section == "local") return editWorkingRules(pid, eraseAt);
    // Hides the rule through the overlay instead of erasing it from the working copy.
    if (section == "subscription") return hideSubscriptionRule(pid, index);
    if (isOverlaySection(section)) return editOverlayList(pid, section, eraseAt);
    return {};
  });
}

Result<clash::RuleFormOptions> GetRuleFormOptions(std::string_view id) {
  // Form options are read under the same lock and migration as the page, failing on any migration
  // error.
  return withProfile(id, OnMigrationError::kFail, clash::GetRuleFormOptionsData);
}

// Ignores its argument and touches no storage.
Status SyncRules(std::string_view) { return Fail("функция синхронизации правил устарела"); }

}  // namespace tev::app
