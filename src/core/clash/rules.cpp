// The rule-storage lock, rule lines, overlay algebra, runtime rules and the
// reference check of whole documents.
#include "core/clash/rules.h"

#include <mutex>
#include <set>
#include <unordered_set>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/internal.h"
#include "core/clash/profiles.h"
#include "core/clash/runtime_settings.h"
#include "core/clash/yaml_doc.h"

namespace tev::clash {
using detail::SplitTrimmed;
using detail::UpperASCII;

namespace detail {
namespace {
// A function-local static, constructed on first use.
std::mutex& ruleStorageMutex() {
  static std::mutex mu;
  return mu;
}
// Records that this thread already holds the mutex. std::mutex is not recursive, so a nested guard
// must not lock it again.
thread_local bool tRuleStorageHeld = false;
}  // namespace

// Only the outermost guard on a thread locks and unlocks. Inner guards set reentered_ and do
// nothing, so guards must end in reverse order on the thread that made them.
RuleStorageGuard::RuleStorageGuard() : reentered_(tRuleStorageHeld) {
  if (reentered_) return;
  ruleStorageMutex().lock();
  tRuleStorageHeld = true;
}

RuleStorageGuard::~RuleStorageGuard() {
  if (reentered_) return;
  tRuleStorageHeld = false;
  ruleStorageMutex().unlock();
}

// Finds the index of the policy field. Logical and regex types take the last field because their
// payloads may contain commas: "AND,((DOMAIN,a),(NETWORK,tcp)),PROXY" splits into 6 fields, giving
// 5. Other types use 2, so the "no-resolve" in "DOMAIN,a.com,PROXY,no-resolve" is skipped.
std::size_t RuleTargetIndex(const std::vector<std::string>& fields) {
  if (fields.size() < 2) return std::string::npos;
  std::string type = UpperASCII(TrimSpace(fields[0]));
  if (type == "MATCH") return 1;
  if (fields.size() < 3) return std::string::npos;
  static const std::set<std::string, std::less<>> kTargetLast = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  return kTargetLast.contains(type) ? fields.size() - 1 : 2;
}
}  // namespace detail

namespace {

// Exact, case-sensitive comparison, so callers upper-case the type first.
bool isLogicalType(std::string_view type) {
  return type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE";
}

// A rule holds no line break of any kind and nothing a profile's YAML text
// may not hold; in a field such a character could only smuggle a second
// line into some reader.
bool hasControlChar(std::string_view s) {
  if (detail::NonPrintableAt(s) != std::string_view::npos) return true;
  for (std::string_view brk : {"\t", "\n", "\r", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    if (s.find(brk) != std::string_view::npos) return true;
  }
  return false;
}

// Comparing normalised forms ignores spaces around commas and the case of the type field.
std::unordered_set<std::string> normalizedSet(const std::vector<std::string>& rules) {
  std::unordered_set<std::string> out;
  for (const std::string& r : rules) out.insert(NormalizeRule(r));
  return out;
}

// The names a document defines, for the reference check.
struct DocumentNames {
  std::set<std::string> proxies;
  std::set<std::string> groups;
  std::set<std::string> proxyProviders;
  std::set<std::string> ruleProviders;

  // Only built-ins, proxies and groups count as policy targets. Matching is exact and
  // case-sensitive.
  bool Known(const std::string& name) const {
    for (std::string_view b : kBuiltinPolicies) {
      if (name == b) return true;
    }
    return proxies.contains(name) || groups.contains(name);
  }
};

// Names are taken as they stand, without the trimming that addNames in the rule form applies.
void collectItemNames(const YAML::Node& list, std::set<std::string>& out) {
  if (!list.IsSequence()) return;
  for (const YAML::Node& item : list) {
    if (!item.IsMap()) continue;
    if (auto name = StringValue(Field(item, "name"))) out.insert(*name);
  }
}

// Provider names are the mapping's keys; keys that are not scalars are skipped.
void collectKeys(const YAML::Node& map, std::set<std::string>& out) {
  if (!map.IsMap()) return;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar()) out.insert(it->first.Scalar());
  }
}

DocumentNames collectNames(const YAML::Node& doc) {
  DocumentNames names;
  collectItemNames(Field(doc, "proxies"), names.proxies);
  collectItemNames(Field(doc, "proxy-groups"), names.groups);
  collectKeys(Field(doc, "proxy-providers"), names.proxyProviders);
  collectKeys(Field(doc, "rule-providers"), names.ruleProviders);
  return names;
}

// Returns the first bad reference found. `use` entries must be proxy-provider keys, and `proxies`
// members must be known policies. Non-string entries are skipped, and a group without a name is
// reported with an empty name.
Status checkGroupReferences(const YAML::Node& group, const DocumentNames& names) {
  std::string name = StringValue(Field(group, "name")).value_or("");
  const YAML::Node use = Field(group, "use");
  if (use.IsSequence()) {
    for (const YAML::Node& u : use) {
      auto provider = StringValue(u);
      if (provider && !names.proxyProviders.contains(*provider)) {
        return Fail(
            Errorf("группа [%s]: use ссылается на несуществующий provider: %s", name, *provider));
      }
    }
  }
  const YAML::Node members = Field(group, "proxies");
  if (members.IsSequence()) {
    for (const YAML::Node& m : members) {
      auto member = StringValue(m);
      if (member && !names.Known(*member)) {
        return Fail(
            Errorf("группа [%s] ссылается на несуществующий узел/группу: %s", name, *member));
      }
    }
  }
  return {};
}

// Checks references only, not shape: rules with fewer than two fields, or without a target field,
// pass. "RULE-SET,reject,REJECT" needs a rule-provider key "reject" and a known policy "REJECT".
Status checkRuleReferences(const std::string& rule, const DocumentNames& names) {
  std::vector<std::string> f = SplitTrimmed(rule, ',');
  if (f.size() < 2) return {};
  std::string type = UpperASCII(f[0]);
  auto unknownTarget = [&](const std::string& target) {
    return Fail(Errorf("правило [%s] ссылается на несуществующую группу/узел: %s", rule, target));
  };
  if (type == "MATCH") {
    if (!names.Known(f[1])) return unknownTarget(f[1]);
    return {};
  }
  if (type == "RULE-SET") {
    if (f.size() < 3) return {};
    if (!names.ruleProviders.contains(f[1])) {
      return Fail(Errorf("правило [%s] ссылается на несуществующий rule-provider: %s", rule, f[1]));
    }
    if (!names.Known(f[2])) return unknownTarget(f[2]);
    return {};
  }
  if (type == "SUB-RULE") return {};  // its target names a sub-rule set
  std::size_t target = detail::RuleTargetIndex(f);
  if (target == std::string::npos) return {};
  if (!names.Known(f[target])) return unknownTarget(f[target]);
  return {};
}

}  // namespace

// Trims every field and upper-cases only the first, so payload and policy keep their case. "
// domain , A.com ,Proxy" becomes "DOMAIN,A.com,Proxy".
std::string NormalizeRule(std::string_view rule) {
  std::vector<std::string> fields = SplitTrimmed(rule, ',');
  fields[0] = UpperASCII(fields[0]);
  return detail::Join(fields, ",");
}

// Checks run in this order: empty, UTF-8, control characters, empty segments, field count. MATCH
// must have exactly two fields, so "MATCH,DIRECT,x" fails; logical types need at least two and
// others at least three.
Result<std::string> SanitizeRuleLine(std::string_view rule) {
  std::string norm = NormalizeRule(rule);
  if (norm.empty()) return Fail("правило не может быть пустым");
  if (detail::InvalidUTF8At(norm) != std::string_view::npos) {
    return Fail(Errorf("неверный формат правила, недопустимая последовательность UTF-8: %q", norm));
  }
  if (hasControlChar(norm)) {
    return Fail(Errorf("неверный формат правила, недопустимый управляющий символ: %q", norm));
  }
  // Splitting again finds the empty segments that normalising keeps, as the middle one in
  // "DOMAIN,,X".
  std::vector<std::string> fields = SplitTrimmed(norm, ',');
  for (const std::string& f : fields) {
    if (f.empty()) return Fail(Errorf("неверный формат правила, есть пустой сегмент: %s", norm));
  }
  const std::string& type = fields[0];
  if (isLogicalType(type)) {
    if (fields.size() < 2) return Fail(Errorf("%s: неполная структура правила", type));
  } else if (type == "MATCH") {
    if (fields.size() != 2) return Fail("правило MATCH должно иметь вид MATCH,политика");
  } else if (fields.size() < 3) {
    return Fail(Errorf("%s: формат правила должен быть минимум тип,содержимое,политика", type));
  }
  return detail::Join(fields, ",");
}

// All or nothing: the first bad line's error is returned and no partial list.
Result<std::vector<std::string>> SanitizeRuleList(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const std::string& r : rules) {
    Result<std::string> line = SanitizeRuleLine(r);
    if (!line) return Fail(line.error());
    out.push_back(std::move(*line));
  }
  return out;
}

// Compares normalised forms but keeps the original text and order. Every rule that matches a
// deletion is removed, duplicates included.
std::vector<std::string> ApplyDeleteOnly(const std::vector<std::string>& rules,
                                         const std::vector<std::string>& del) {
  std::unordered_set<std::string> drop = normalizedSet(del);
  std::vector<std::string> out;
  for (const std::string& r : rules) {
    if (!drop.contains(NormalizeRule(r))) out.push_back(r);
  }
  return out;
}

// Added rules go first, in the given order, ahead of the surviving base rules, and deletions never
// touch them. With rules [A, B], add [C] and del [A], the result is [C, B].
std::vector<std::string> ApplyRuleOverlay(const std::vector<std::string>& rules,
                                          const std::vector<std::string>& add,
                                          const std::vector<std::string>& del) {
  std::vector<std::string> out = add;
  std::vector<std::string> kept = ApplyDeleteOnly(rules, del);
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

// A `rules` value that is not a sequence gives an empty list, and non-string items are dropped.
std::vector<std::string> ExtractRulesFromRootPublic(const YAML::Node& doc) {
  std::vector<std::string> out;
  const YAML::Node rules = Field(doc, "rules");
  if (!rules.IsSequence()) return out;
  for (const YAML::Node& r : rules) {
    if (auto s = StringValue(r)) out.push_back(std::move(*s));
  }
  return out;
}

// The overlay applies only to index entries of type "remote"; unknown IDs and local profiles use
// the file's rules as they are. Application routing then applies to every ID except an empty one
// and the runtime ID.
Result<std::vector<std::string>> BuildRuntimeRules(std::string_view id, const YAML::Node& doc) {
  std::vector<std::string> rules = ExtractRulesFromRootPublic(doc);
  std::optional<SubIndexItem> entry = FindSubIndexByID(id);
  if (entry && entry->type == "remote") {
    Result<RuleOverlay> overlay = LoadRuleOverlay(id);
    if (!overlay) return Fail(overlay.error());
    rules = ApplyRuleOverlay(rules, overlay->add, overlay->del);
  }
  // The runtime file already carries the routing of the profile it was built from.
  std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty() || trimmed == kRuntimeProfileID) return rules;
  Result<AppRouting> routing = LoadAppRouting(trimmed);
  if (!routing) return Fail(routing.error());
  return ApplyAppRouting(*routing, std::move(rules), doc);
}

// Groups are checked before rules, and the first failure is returned. Groups that are not maps are
// skipped.
Status ValidateClashReferences(const YAML::Node& doc) {
  DocumentNames names = collectNames(doc);
  const YAML::Node groups = Field(doc, "proxy-groups");
  if (groups.IsSequence()) {
    for (const YAML::Node& g : groups) {
      if (!g.IsMap()) continue;
      if (auto s = checkGroupReferences(g, names); !s) return s;
    }
  }
  for (const std::string& rule : ExtractRulesFromRootPublic(doc)) {
    if (auto s = checkRuleReferences(rule, names); !s) return s;
  }
  return {};
}

// A YAML error is reported as a format error wrapping the parser's message.
Status ValidateClashReferencesBytes(std::string_view bytes) {
  Result<YAML::Node> doc = ParseYamlMap(bytes);
  if (!doc) return Fail(Errorf("ошибка формата YAML: %v", doc.error()));
  return ValidateClashReferences(*doc);
}

}  // namespace tev::clash
