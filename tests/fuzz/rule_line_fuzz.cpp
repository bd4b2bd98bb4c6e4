// Rule lines from the page: the line check, the form builder, and what an
// accepted line becomes once it is written into a profile.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
  // The form's fields are single values: the policy is the last field.
  std::string_view policy = std::string_view(*rule).substr(rule->rfind(',') + 1);
  FUZZ_CHECK(policy.find(',') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (tev::Result<std::string> line = SanitizeRuleLine(in)) checkAccepted(*line);
  checkForm(in);
  (void)CountRuleTypes({std::string(in)});
  return 0;
}
