// The release description, the asset choice, version comparison and the
// geodata names.
#include <gtest/gtest.h>

#include "core/components/components.h"
#include "support/test_support.h"

namespace tev::components {
namespace {

// Only tag_name, html_url and each asset's name and download URL are kept, while draft and size
// are ignored. A missing or null field becomes empty, but a field of the wrong JSON type, a top
// level that is not an object, cut-off JSON or empty input is refused.
TEST(CoreRelease, Decoding) {
  struct Case {
    std::string json;
    std::optional<CoreReleaseInfo> want;  // nothing: refused
  };
  const Case cases[] = {
      {R"({"tag_name":"v1.19.2","html_url":"https://h/r","draft":false,
           "assets":[{"name":"a.zip","browser_download_url":"https://h/a.zip","size":3}]})",
       CoreReleaseInfo{"v1.19.2", "https://h/r", {{"a.zip", "https://h/a.zip"}}}},
      {R"({"tag_name":"v1"})", CoreReleaseInfo{"v1", "", {}}},
      {R"({"tag_name":null,"assets":null})", CoreReleaseInfo{}},
      {R"({})", CoreReleaseInfo{}},
      {R"({"tag_name":5})", std::nullopt},
      {R"({"assets":{}})", std::nullopt},
      {R"({"assets":[1]})", std::nullopt},
      {R"({"assets":[{"name":["x"]}]})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"tag_name":"v1")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The trace shows which JSON text a failing expectation belongs to.
    Result<CoreReleaseInfo> got = DecodeCoreRelease(c.json);
    if (c.want) {
      ASSERT_TRUE(test::Ok(got));
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// ChooseCoreAsset wants a .zip for windows on amd64 or x64 and compares case-insensitively; in the
// first case two names qualify and the earlier one wins. arm64, 386, a .gz, a checksum file, a
// different leading word or an empty list give a null pointer.
TEST(CoreRelease, AssetChoice) {
  struct Case {
    std::vector<std::string> names;
    std::string want;  // empty: none
  };
  const Case cases[] = {
      {{"mihomo-linux-amd64.gz", "mihomo-windows-amd64-v1.19.2.zip", "mihomo-windows-x64.zip"},
       "mihomo-windows-amd64-v1.19.2.zip"},
      {{"Mihomo-Windows-X64.ZIP"}, "Mihomo-Windows-X64.ZIP"},
      {{"mihomo-windows-arm64.zip", "mihomo-windows-386.zip"}, ""},
      {{"mihomo-windows-amd64.gz", "mihomo-windows-amd64.zip.sha256"}, ""},
      {{"clash-windows-amd64.zip"}, ""},
      {{"mihomo-darwin-amd64.zip", "mihomo-windows-amd64-compatible.zip"},
       "mihomo-windows-amd64-compatible.zip"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    CoreReleaseInfo r;
    // Each URL is built from its asset's name, so the URL check below confirms the pointer refers
    // to the chosen entry and not just to one with a matching name.
    for (const std::string& n : c.names) r.assets.push_back({n, "https://h/" + n});
    const ReleaseAsset* got = ChooseCoreAsset(r);
    EXPECT_EQ(got ? got->name : "", c.want);
    if (got) {
      EXPECT_EQ(got->browser_download_url, "https://h/" + c.want);
    }
  }
}

// CompareCoreVersion gives 1, 0 or -1. A leading v or V and surrounding spaces are dropped,
// missing parts count as zero, pre-release and build suffixes are ignored, and parts compare as
// numbers (10 beats 9); only the first three parts count. An a with an empty, negative or
// non-numeric part, or a trailing dot, fails and names a. A b that is empty or not a version makes
// a compare as higher.
TEST(CoreRelease, VersionComparison) {
  struct Case {
    std::string a, b;
    int want;              // when valid
    bool invalid = false;  // `a` is refused
  };
  const Case cases[] = {
      {"v1.19.2", "v1.19.1", 1},
      {"v1.19.2", "1.19.2", 0},
      {"1.19", "v1.19.0", 0},
      {"V2", "v2.0.0", 0},
      {" v1.2.3 ", "1.2.3", 0},
      {"v1.2.3-alpha", "v1.2.3", 0},
      {"v1.2.3+build.7", "v1.2.4", -1},
      {"v1.10.0", "v1.9.9", 1},
      {"v1.2.3", "v1.2.3.9", 0},  // parts past the third are not compared
      {"v1.19.2", "не установлено", 1},
      {"v1.19.2", "установлено, версия неизвестна", 1},
      {"v1.19.2", "", 1},
      {"v1..2", "v1.0.2", 0, true},
      {"", "v1", 0, true},
      {"vx", "v1", 0, true},
      {"v1.-2", "v1", 0, true},
      {"v-1", "v1", 0, true},
      {"v1.2.", "v1.2", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    Result<int> got = CompareCoreVersion(c.a, c.b);
    if (c.invalid) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "invalid version: " + c.a);
    } else {
      ASSERT_TRUE(test::Ok(got));
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Keys are trimmed and lowercased before lookup, so " GeoSite " and MMDB resolve. Any other key,
// including an empty one or one carrying a path, fails with the key echoed as given.
TEST(GeoData, FileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"geoip", "geoip.metadb"},
      {" GeoSite ", "geosite.dat"},
      {"MMDB", "country.mmdb"},
      {"asn", "asn.dat"},
      {"geo", ""},
      {"", ""},
      {"../asn", ""},
  };
  for (const auto& [key, want] : cases) {
    Result<std::string> got = GeoDBFileName(key);
    if (want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "unknown geo database key: " + key);
    } else {
      EXPECT_EQ(got.value_or(""), want);
    }
  }
}

}  // namespace
}  // namespace tev::components
