// Profile texts from outside (downloads, imports): the shape check, the
// reference check, and a rewrite that must not change what the document says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clash/profiles.h"
#include "core/clash/rules.h"
#include "core/clash/yaml_doc.h"
#include "fuzz_check.h"

namespace {

using namespace tev::clash;

std::string outcome(const tev::Status& s) { return s ? std::string("ok") : s.error().Text(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string shape = outcome(StrictVerifyClashConfig(in));
  std::string refs = outcome(ValidateClashReferencesBytes(in));
  tev::Result<YAML::Node> doc = ParseYamlMap(in);
  if (!doc) return 0;

  // Written out and read back, the document gives the same answers.
  tev::Result<std::string> text = EncodeYaml(*doc);
  FUZZ_CHECK(text);
  tev::Result<YAML::Node> back = ParseYamlMap(*text);
  FUZZ_CHECK(back);
  FUZZ_CHECK(outcome(StrictVerifyClashConfig(*text)) == shape);
  FUZZ_CHECK(outcome(ValidateClashReferencesBytes(*text)) == refs);
  FUZZ_CHECK(ExtractRulesFromRootPublic(*back) == ExtractRulesFromRootPublic(*doc));
  FUZZ_CHECK(ExtractPolicyOptions(*back) == ExtractPolicyOptions(*doc));
  // And a second rewrite changes nothing more.
  tev::Result<std::string> again = EncodeYaml(*back);
  FUZZ_CHECK(again && *again == *text);
  return 0;
}
