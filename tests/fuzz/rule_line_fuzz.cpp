// Rule lines from the page: the line check, the form builder, and what an
// accepted line becomes once it is written into a profile.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "core/clash/rules.h"
#include "core/clash/yaml_doc.h"
#include "fuzz_check.h"

namespace {

using namespace tev::clash;

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// An accepted line is stable, has no empty field, and is exactly one rule
// after a trip through a profile document.
void checkAccepted(const std::string& line) {
  FUZZ_CHECK(!line.empty());
  FUZZ_CHECK(!hasControlByte(line));
  FUZZ_CHECK(NormalizeRule(line) == line);
  tev::Result<std::string> again = SanitizeRuleLine(line);
  FUZZ_CHECK(again && *again == line);
  FUZZ_CHECK(line.find(",,") == std::string::npos && line.front() != ',' && line.back() != ',');

  YAML::Node rules(YAML::NodeType::Sequence);
  rules.push_back(StringNode(line));
  YAML::Node doc = WithKey(YAML::Node(YAML::NodeType::Map), "rules", rules);
  tev::Result<std::string> text = EncodeYaml(doc);
  FUZZ_CHECK(text);
  tev::Result<YAML::Node> back = ParseYamlMap(*text);
  FUZZ_CHECK(back);
  std::vector<std::string> read = ExtractRulesFromRootPublic(*back);
  FUZZ_CHECK(read.size() == 1 && read[0] == line);
  (void)ValidateClashReferences(*back);
}

// The form's row for a type as typed; a type it does not list takes a
// payload and a policy.
const RuleTypeOption& formRow(std::string_view type) {
  static const RuleTypeOption kUnlisted;
  std::string upper(tev::TrimSpace(type));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const RuleTypeOption& o : RuleTypeTable()) {
    if (o.value == upper) return o;
  }
  return kUnlisted;
}

// The input split at 0x1f into the form's type, payload and policy.
void checkForm(std::string_view in) {
  std::string_view parts[3];
  for (auto& part : parts) {
    std::size_t at = in.find('\x1f');
    part = in.substr(0, at);
    in = at == std::string_view::npos ? std::string_view() : in.substr(at + 1);
  }
  tev::Result<std::string> rule = BuildRuleFromForm(parts[0], parts[1], parts[2]);
  if (!rule) return;
  checkAccepted(*rule);
  // The form's fields are single values: the line has exactly the fields
  // its type takes, and the policy as given is its last one. A comma in any
  // field would shift the others.
  const RuleTypeOption& option = formRow(parts[0]);
  std::size_t fields = 1 + (option.needPayload ? 1 : 0) + (option.needPolicy ? 1 : 0);
  FUZZ_CHECK(static_cast<std::size_t>(std::count(rule->begin(), rule->end(), ',')) + 1 == fields);
  if (option.needPolicy) {
    FUZZ_CHECK(rule->ends_with("," + std::string(tev::TrimSpace(parts[2]))));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (tev::Result<std::string> line = SanitizeRuleLine(in)) checkAccepted(*line);
  checkForm(in);
  (void)CountRuleTypes({std::string(in)});
  return 0;
}
