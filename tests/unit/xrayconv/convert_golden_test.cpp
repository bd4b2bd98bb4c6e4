// Golden conversions: every folder under tests/fixtures/xray holds the raw
// content of an Xray file or subscription (input.json: JSON with comments,
// a JSON array of configurations, their base64, or a bare outbound) and the
// profile ToMihomoYAML must make of it (expected.yaml). The profile is
// compared line by line and read back with yaml-cpp (unique names, known
// group members). devcore's -t check of the same files is the integration
// suite xray_convert_core.
//
// With TEV_UPDATE_GOLDEN=1 the expected files are rewritten from the
// conversions; review the change before committing it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "convert_util.h"
#include "support/test_support.h"

namespace tev::convert::testing {
namespace {

namespace fs = std::filesystem;

fs::path goldenRoot() { return tev::test::FixtureDir("xray"); }
std::vector<std::string> goldenCases() { return tev::test::FixtureCases("xray"); }

// The first line where the texts differ, with its neighbours.
std::string firstDifference(const std::string& want, const std::string& got) {
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
      std::size_t end = s.find('\n', start);
      if (end == std::string::npos) end = s.size();
      out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  std::vector<std::string> a = lines(want), b = lines(got);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::string out = "first difference at line " + std::to_string(i + 1) + ":\n";
  for (std::size_t k = i; k < std::min(a.size(), i + 3); ++k) out += "- " + a[k] + "\n";
  for (std::size_t k = i; k < std::min(b.size(), i + 3); ++k) out += "+ " + b[k] + "\n";
  return out;
}

class XrayGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(XrayGolden, ConversionMatchesTheExpectedProfile) {
  const fs::path dir = goldenRoot() / GetParam();
  auto got = ToMihomoYAML(test::ReadText(dir / "input.json"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  if (const char* update = std::getenv("TEV_UPDATE_GOLDEN"); update && *update == '1') {
    test::WriteText(dir / "expected.yaml", *got);
  }
  std::string want = test::ReadText(dir / "expected.yaml");
  EXPECT_TRUE(*got == want) << (dir / "expected.yaml").string() << " differs (- expected, + got), "
                            << firstDifference(want, *got);
  expectSoundProfile(*got);
}

TEST(XrayGoldenFixtures, AreThere) {
  std::vector<std::string> cases = goldenCases();
  for (const char* name :
       {"bare_outbound", "client_balancers", "subscription_base64", "subscription_list"}) {
    EXPECT_NE(std::find(cases.begin(), cases.end(), name), cases.end()) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XrayGolden, ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace tev::convert::testing
