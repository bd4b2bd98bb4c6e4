// The rule form: its vocabulary of rule types and policies, building a rule
// line from the form's fields, and the per-profile options it shows.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "core/clash/internal.h"
#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/clash/yaml_doc.h"

namespace tev::clash {
namespace {

constexpr std::string_view kDefaultPayloadLabel = "содержимое";

// Fills a table row whose value doubles as its label and whose example is "type,hint,DIRECT":
// row("DST-PORT", …, "443") gives the example "DST-PORT,443,DIRECT". needPayload and needPolicy
// keep RuleTypeOption's defaults.
RuleTypeOption row(const std::string& value, std::string payloadLabel, const std::string& hint) {
  RuleTypeOption o;
  o.value = value;
  o.label = value;
  o.payloadLabel = std::move(payloadLabel);
  o.payloadHint = hint;
  o.example = value + "," + hint + ",DIRECT";
  return o;
}

// The known types in the order the form lists them, with MATCH appended last.
std::vector<RuleTypeOption> buildTable() {
  std::vector<RuleTypeOption> t = {
      row("DOMAIN-SUFFIX", "суффикс домена", "example.com"),
      row("DOMAIN", "домен", "www.example.com"),
      row("DOMAIN-KEYWORD", "ключевое слово", "example"),
      row("GEOSITE", "набор правил", "geolocation-cn"),
      row("RULE-SET", "Rule Provider", "reject"),
      row("IP-CIDR", "CIDR", "1.1.1.1/32"),
      row("IP-CIDR6", "IPv6 CIDR", "2001:db8::/32"),
      row("GEOIP", "страна/регион", "CN"),
      row("PROCESS-NAME", "имя процесса", "chrome.exe"),
      row("PROCESS-PATH", "путь процесса", "C:\\Program Files\\chrome.exe"),
      row("PROCESS-PATH-REGEX", "regex пути", ".*chrome\\.exe"),
      row("DST-PORT", "порт", "443"),
      row("SRC-IP-CIDR", "IP источника", "192.168.1.0/24"),
      row("SRC-PORT", "порт источника", "7890"),
      row("IN-PORT", "порт инбаунда", "7890"),
      row("IN-TYPE", "тип инбаунда", "SOCKS"),
      row("NETWORK", "тип сети", "tcp"),
      row("UID", "ID пользователя", "1000"),
  };
  // MATCH is built by hand because it takes no payload, so its example has only two fields and
  // row() would add a third.
  RuleTypeOption match;
  match.value = "MATCH";
  match.label = "MATCH";
  match.needPayload = false;
  match.example = "MATCH,DIRECT";
  t.push_back(match);
  return t;
}

// A type the table lacks gets only its own name and the default payload label. BuildRuleFromForm
// then checks it with the default needPayload and needPolicy flags.
RuleTypeOption unknownType(const std::string& type) {
  RuleTypeOption o;
  o.value = type;
  o.label = type;
  o.payloadLabel = std::string(kDefaultPayloadLabel);
  return o;
}

// Linear search on the exact value. The table's values are upper case, so callers pass the type
// already trimmed and upper-cased.
RuleTypeOption lookupType(const std::string& type) {
  for (const RuleTypeOption& o : RuleTypeTable()) {
    if (o.value == type) return o;
  }
  return unknownType(type);
}

// Takes the text before the first comma, or the whole rule when there is none, then trims it and
// upper-cases it. " domain-suffix ,a.com,X" gives "DOMAIN-SUFFIX", and a blank rule or a leading
// comma gives "".
std::string firstFieldType(const std::string& rule) {
  return detail::UpperASCII(TrimSpace(std::string_view(rule).substr(0, rule.find(','))));
}

// The table rows with their counts, then the types the table lacks in the
// order the rules first use them, ordered by falling count with the same
// exchange sort the page has always shown.
std::vector<RuleTypeOption> typeOptions(const std::vector<std::string>& rules) {
  std::map<std::string, int> counts = CountRuleTypes(rules);
  std::vector<RuleTypeOption> types = RuleTypeTable();
  std::set<std::string> listed;
  for (RuleTypeOption& o : types) {
    // A table type that no rule uses shows a count of 0.
    o.count = counts.contains(o.value) ? counts[o.value] : 0;
    listed.insert(o.value);
  }
  for (const std::string& rule : rules) {
    std::string type = firstFieldType(rule);
    // `listed` also removes repeats: the insert fails for table types and for types already
    // appended, so each unknown type is added once. Blank types are skipped, as CountRuleTypes
    // skips them too.
    if (type.empty() || !listed.insert(type).second) continue;
    RuleTypeOption o = unknownType(type);
    o.count = counts[type];
    types.push_back(std::move(o));
  }
  // Each pass moves the largest remaining count to position i, but earlier swaps can reorder ties.
  // With A(1), B(1), C(2), the first pass gives C, B, A, so A and B end up reversed.
  for (std::size_t i = 0; i < types.size(); ++i) {
    for (std::size_t j = i + 1; j < types.size(); ++j) {
      if (types[i].count < types[j].count) std::swap(types[i], types[j]);
    }
  }
  return types;
}

// Ignores a list that is not a sequence, and items that are not maps or have no string name. Names
// are trimmed, and repeats are left for the caller to drop.
void addNames(const YAML::Node& list, std::vector<std::string>& out) {
  if (!list.IsSequence()) return;
  for (const YAML::Node& item : list) {
    if (!item.IsMap()) continue;
    if (auto name = StringValue(Field(item, "name"))) out.emplace_back(TrimSpace(*name));
  }
}

}  // namespace

// Built once, on the first call. The function-local static makes that first initialisation
// thread-safe and keeps the reference valid for the whole program.
const std::vector<RuleTypeOption>& RuleTypeTable() {
  static const std::vector<RuleTypeOption> table = buildTable();
  return table;
}

// Fields that the type does not need are dropped even when filled: MATCH with payload "x" and
// policy "DIRECT" yields "MATCH,DIRECT". An empty type ends as a line with an empty first segment,
// which SanitizeRuleLine rejects.
Result<std::string> BuildRuleFromForm(std::string_view rawType, std::string_view rawPayload,
                                      std::string_view rawPolicy) {
  std::string type = detail::UpperASCII(TrimSpace(rawType));
  std::string payload(TrimSpace(rawPayload));
  std::string policy(TrimSpace(rawPolicy));
  // A comma in a form field would add fields of its own to the line (another
  // policy, an option), so the fields must be single values. A type
  // "DOMAIN,a.com" would make the payload a policy and the policy an option.
  if (type.find(',') != std::string::npos) return Fail("тип правила не может содержать запятую");
  RuleTypeOption option = lookupType(type);
  if (option.needPayload) {
    if (payload.empty())
      return Fail(Errorf("%s: значение не может быть пустым", option.payloadLabel));
    if (payload.find(',') != std::string::npos) {
      return Fail(Errorf("%s: значение не может содержать запятую", option.payloadLabel));
    }
  }
  if (option.needPolicy) {
    if (policy.empty()) return Fail("политика не может быть пустой");
    if (policy.find(',') != std::string::npos) return Fail("политика не может содержать запятую");
  }
  std::vector<std::string> fields{type};
  if (option.needPayload) fields.push_back(payload);
  if (option.needPolicy) fields.push_back(policy);
  return SanitizeRuleLine(detail::Join(fields, ","));
}

// Keys are the upper-cased first fields. ["DOMAIN,a,X", "domain,b,Y", "MATCH,X"] gives DOMAIN: 2
// and MATCH: 1.
std::map<std::string, int> CountRuleTypes(const std::vector<std::string>& rules) {
  std::map<std::string, int> counts;
  for (const std::string& rule : rules) {
    std::string type = firstFieldType(rule);
    if (!type.empty()) ++counts[type];
  }
  return counts;
}

// Built-in policies come first, then group names, then proxy names, each in document order. Empty
// names and repeats are dropped with the first kept, so a group named like a built-in appears
// once, at the built-in's place.
std::vector<PolicyOption> ExtractPolicyOptions(const YAML::Node& doc) {
  std::vector<std::string> names(std::begin(kBuiltinPolicies), std::end(kBuiltinPolicies));
  addNames(Field(doc, "proxy-groups"), names);
  addNames(Field(doc, "proxies"), names);
  std::vector<PolicyOption> out;
  std::set<std::string> seen;
  for (const std::string& n : names) {
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(PolicyOption{n, n});
  }
  return out;
}

// Counts come from the runtime rules, with the overlay and application routing already applied,
// while policies come from the working copy. ReadWorkingRootWithRecovery expects the rule-storage
// lock to be held, and this function does not take it.
Result<RuleFormOptions> GetRuleFormOptionsData(std::string_view id) {
  Result<YAML::Node> doc = ReadWorkingRootWithRecovery(id);
  if (!doc) return Fail(doc.error());
  Result<std::vector<std::string>> rules = BuildRuntimeRules(id, *doc);
  if (!rules) return Fail(rules.error());
  return RuleFormOptions{typeOptions(*rules), ExtractPolicyOptions(*doc)};
}

}  // namespace tev::clash
