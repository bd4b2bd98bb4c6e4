// Rule storage: the routing rules of each profile and the user's changes to
// them.
//
// A local profile keeps its rules in its working copy. A subscription's
// working copy is overwritten on every refresh, so the user's changes live
// apart in Subscriptions/<id>_overlay.json (rules to put first, subscription
// rules to drop) and are re-applied whenever rules are needed. This file also
// holds the rule line check, the reference check of whole documents, the
// vocabulary of the rule form and the move from the older per-profile
// Subscriptions/<id>_rules.json.
//
// One process-wide lock serialises every change to rule storage and every
// write of a profile file (working copy, origin copy, overlay). It is taken
// before the profile index locks of profiles.h, never while holding one, and
// is not re-entrant: a nested WithRuleStorageLock on the same thread fails
// instead of deadlocking.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tev::clash {

// --- the lock --------------------------------------------------------------

inline const Error ErrRuleStorageLockHeld{"rule storage lock is already held by this thread"};

namespace detail {
class RuleStorageGuard {
 public:
  RuleStorageGuard();
  ~RuleStorageGuard();
  RuleStorageGuard(const RuleStorageGuard&) = delete;
  RuleStorageGuard& operator=(const RuleStorageGuard&) = delete;
  bool Reentered() const { return reentered_; }

 private:
  bool reentered_;
};
}  // namespace detail

// Runs `fn` (returning Status or Result<T>) holding the rule-storage lock.
template <typename F>
std::invoke_result_t<F&> WithRuleStorageLock(F&& fn) {
  detail::RuleStorageGuard guard;
  if (guard.Reentered()) return Fail(ErrRuleStorageLockHeld);
  return fn();
}

// --- overlays --------------------------------------------------------------

struct RuleOverlay {
  std::vector<std::string> add;  // placed before the subscription's rules
  std::vector<std::string> del;  // subscription rules to drop (JSON key "delete")
  bool operator==(const RuleOverlay&) const = default;
};

Result<std::filesystem::path> RuleOverlayPath(std::string_view id);
// A missing file is an empty overlay. A damaged one is copied to
// "<path>.corrupt.bak" and reported to every reader until it is replaced.
Result<RuleOverlay> LoadRuleOverlay(std::string_view id);
Status SaveRuleOverlay(std::string_view id, const std::vector<std::string>& add,
                       const std::vector<std::string>& del);
// Writes an empty overlay only when none exists.
Status EnsureEmptyOverlay(std::string_view id);

// --- rule lines ------------------------------------------------------------

// Fields split at ",", trimmed, the type upper-cased, joined again.
std::string NormalizeRule(std::string_view rule);
// The syntax check of one rule line; returns the normalised line.
Result<std::string> SanitizeRuleLine(std::string_view rule);
Result<std::vector<std::string>> SanitizeRuleList(const std::vector<std::string>& rules);

// Every `add` rule as written, then every rule of `rules` not deleted
// (compared in normalised form).
std::vector<std::string> ApplyRuleOverlay(const std::vector<std::string>& rules,
                                          const std::vector<std::string>& add,
                                          const std::vector<std::string>& del);
std::vector<std::string> ApplyDeleteOnly(const std::vector<std::string>& rules,
                                         const std::vector<std::string>& del);
// The string entries of the document's `rules` list.
std::vector<std::string> ExtractRulesFromRootPublic(const YAML::Node& doc);
// The rules the core gets for profile `id` before the runtime builder's
// additions: the document's rules with a subscription's overlay applied,
// then the profile's application routing (runtime_settings.h; not for the
// runtime file itself, which already carries it).
Result<std::vector<std::string>> BuildRuntimeRules(std::string_view id, const YAML::Node& doc);

// Every group member, provider use and rule target of `doc` must exist.
Status ValidateClashReferences(const YAML::Node& doc);
Status ValidateClashReferencesBytes(std::string_view bytes);

// --- the rule form ---------------------------------------------------------

struct RuleTypeOption {
  std::string value;
  std::string label;
  int count = 0;  // effective rules of the profile with this type
  bool needPayload = true;
  bool needPolicy = true;
  std::string payloadLabel;
  std::string payloadHint;
  std::string example;
  bool operator==(const RuleTypeOption&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RuleTypeOption, value, label, count, needPayload, needPolicy,
                                   payloadLabel, payloadHint, example)

struct PolicyOption {
  std::string value;
  std::string label;
  bool operator==(const PolicyOption&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PolicyOption, value, label)

struct RuleFormOptions {
  std::vector<RuleTypeOption> types;
  std::vector<PolicyOption> policies;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RuleFormOptions, types, policies)

struct BuildRuleRequest {
  std::string type;
  std::string payload;
  std::string policy;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(BuildRuleRequest, type, payload, policy)

struct RulePageData {
  std::string configType;  // "remote" or "local"
  std::vector<std::string> subscriptionRules;
  std::vector<std::string> localRules;
  std::vector<std::string> addRules;
  std::vector<std::string> deleteRules;
  std::vector<std::string> effectiveRules;
  bool operator==(const RulePageData&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RulePageData, configType, subscriptionRules, localRules,
                                   addRules, deleteRules, effectiveRules)

// The policies every document knows.
inline constexpr std::string_view kBuiltinPolicies[] = {"DIRECT", "REJECT", "REJECT-DROP",
                                                        "PASS",   "GLOBAL", "COMPAT"};

// The form's rule types in form order, counts zero.
const std::vector<RuleTypeOption>& RuleTypeTable();
// Builds a rule line from the form's three fields.
Result<std::string> BuildRuleFromForm(std::string_view type, std::string_view payload,
                                      std::string_view policy);
// Caller holds the rule-storage lock (the working copy may be recovered).
Result<RuleFormOptions> GetRuleFormOptionsData(std::string_view id);
std::vector<PolicyOption> ExtractPolicyOptions(const YAML::Node& doc);
std::map<std::string, int> CountRuleTypes(const std::vector<std::string>& rules);

// --- the move from <id>_rules.json -----------------------------------------

// Wrapped by the error of a migration that has begun and not finished: the
// legacy file could not be marked migrated, or the new storage was written
// and a later step failed. The legacy file stays to be migrated again, so an
// edit must not go on: that migration would undo it.
inline const Error ErrRuleMigrationUnfinished{"перенос старого файла правил не завершён"};

Status MigrateRuleStorageV2();
// Moves <id>_rules.json into the present storage. The file is renamed to
// <id>_rules.json.migrated before anything is written (and back after a
// failed write), then removed. Caller holds the rule-storage lock.
Status EnsureRuleStorageMigratedLocked(std::string_view id);

}  // namespace tev::clash
