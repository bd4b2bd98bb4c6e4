// The move from the older per-profile custom-rule file
// Subscriptions/<id>_rules.json ({"customRules": [...]}) to the present
// storage: the working copy of a local profile, the overlay of a subscription.
#include <optional>
#include <system_error>
#include <unordered_set>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/internal.h"
#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/clash/yaml_doc.h"
#include "core/logger/logger.h"
#include "core/sys/error_text.h"
#include "core/sys/file.h"
#include "core/utils/files.h"

namespace tev::clash {
namespace fs = std::filesystem;
namespace {

using json = nlohmann::json;
using RuleList = std::optional<std::vector<std::string>>;

bool pathExists(const fs::path& p, std::error_code& ec) {
  bool found = fs::exists(p, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return found;
}

// The legacy list, or nothing when the file holds none. A file that does not
// decode yields no list; its bytes are kept as .corrupt.bak, because the
// migration removes the legacy file afterwards.
Result<RuleList> readLegacyRules(const fs::path& path) {
  Result<std::string> bytes = ReadFile(path);
  if (!bytes) {
    std::error_code ec;
    if (!pathExists(path, ec) && !ec) return RuleList{};
    return Fail(bytes.error());
  }
  try {
    json doc = json::parse(*bytes);
    if (doc.is_null()) return RuleList{};
    if (!doc.is_object()) throw json::type_error::create(302, "expected an object", &doc);
    auto it = doc.find("customRules");
    if (it == doc.end() || it->is_null()) return RuleList{};
    return RuleList{it->get<std::vector<std::string>>()};
  } catch (const json::exception&) {
    fs::path backup = path;
    backup += ".corrupt.bak";
    (void)WriteFileAtomic(backup, *bytes, kFileMode);
    return RuleList{};
  }
}

YAML::Node ruleSequence(const std::vector<std::string>& rules) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const std::string& r : rules) seq.push_back(StringNode(r));
  return seq;
}

// `wrote` is set once a file of the new storage has been written.
Status ensureOrigin(const fs::path& working, const fs::path& origin, bool& wrote) {
  std::error_code ec;
  if (pathExists(origin, ec)) return {};
  if (ec) return Fail(Errorf("stat %s: %s", origin, sys::ErrorText(ec)));
  Result<std::string> bytes = ReadFile(working);
  if (!bytes) return Fail(bytes.error());
  if (auto s = WriteFileAtomic(origin, *bytes, kFileMode); !s) return s;
  wrote = true;
  return {};
}

struct ProfileFiles {
  std::string id;
  fs::path working;
  fs::path origin;
  fs::path legacy;
};

Status migrateLocal(const ProfileFiles& f, const RuleList& list, bool& wrote) {
  Result<YAML::Node> doc = ReadYamlRoot(f.working);
  if (!doc) return Fail(doc.error());
  if (list) {
    Result<std::string> text = EncodeYaml(WithKey(*doc, "rules", ruleSequence(*list)));
    if (!text) return Fail(text.error());
    if (auto s = WriteFileAtomic(f.working, *text, kFileMode); !s) return s;
    wrote = true;
  }
  return ensureOrigin(f.working, f.origin, wrote);
}

std::vector<std::string> notIn(const std::vector<std::string>& rules,
                               const std::vector<std::string>& other) {
  std::unordered_set<std::string> seen;
  for (const std::string& r : other) seen.insert(NormalizeRule(r));
  std::vector<std::string> out;
  for (const std::string& r : rules) {
    if (!seen.contains(NormalizeRule(r))) out.push_back(r);
  }
  return out;
}

Status migrateSubscription(const ProfileFiles& f, const RuleList& list, bool& wrote) {
  if (auto s = ensureOrigin(f.working, f.origin, wrote); !s) return s;
  Result<YAML::Node> origin = ReadYamlRoot(f.origin);
  if (!origin) return Fail(origin.error());
  std::vector<std::string> subscription = ExtractRulesFromRootPublic(*origin);
  return list ? SaveRuleOverlay(f.id, notIn(*list, subscription), notIn(subscription, *list))
              : EnsureEmptyOverlay(f.id);
}

// An error that keeps its text and cause and is also ErrRuleMigrationUnfinished.
Error unfinished(const Error& cause) {
  return Error::Wrapping(cause.Text(), {ErrRuleMigrationUnfinished, cause});
}

}  // namespace

Status EnsureRuleStorageMigratedLocked(std::string_view rawID) {
  Result<std::string> id = ProfileFileID(rawID);
  if (!id) return Fail(id.error());
  ProfileFiles f{*id, SubscriptionsDir() / PathFromUtf8(*id + ".yaml"),
                 OriginDir() / PathFromUtf8(*id + ".yaml"),
                 SubscriptionsDir() / PathFromUtf8(*id + "_rules.json")};
  std::error_code ec;
  if (!pathExists(f.legacy, ec)) {
    if (ec) return Fail(Errorf("stat %s: %s", f.legacy, sys::ErrorText(ec)));
    return {};
  }
  Result<RuleList> list = readLegacyRules(f.legacy);
  if (!list) return Fail(list.error());
  // The legacy file is marked migrated before anything is written. A file
  // that could be read but not removed (read-only, held open) would else be
  // migrated again before every edit, undoing the edit before it each time.
  fs::path marked = f.legacy;
  marked += ".migrated";
  // One that cannot even be renamed stays to be migrated later, which would
  // undo any edit made meanwhile.
  if (auto s = sys::ReplaceFile(f.legacy, marked); !s) return Fail(unfinished(s.error()));
  std::optional<SubIndexItem> entry = FindSubIndexByID(*id);
  bool wrote = false;
  Status applied = !entry || entry->type == "local" ? migrateLocal(f, *list, wrote)
                                                    : migrateSubscription(f, *list, wrote);
  if (!applied) {
    // Back in place, the file is migrated again next time. When part of it
    // was written already, the edit that asked stops too, so that the next
    // run has no edit to undo.
    (void)sys::ReplaceFile(marked, f.legacy);
    return Fail(wrote ? unfinished(applied.error()) : applied.error());
  }
  // A marked file is never read again: one that cannot be removed is harmless.
  fs::remove(marked, ec);
  return {};
}

Status MigrateRuleStorageV2() {
  std::optional<Error> first;
  for (const SubIndexItem& item : ListSubIndex()) {
    Status s = WithRuleStorageLock([&] { return EnsureRuleStorageMigratedLocked(item.id); });
    if (!s && !first) first = s.error();
  }
  if (!first) return {};
  Error err = Errorf("не удалось выполнить миграцию хранилища правил: %w", *first);
  logger::Log("error", err.Text());
  return Fail(err);
}

}  // namespace tev::clash
