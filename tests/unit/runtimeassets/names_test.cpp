/*
 * Tests the fixed asset table and the string helpers built on it. RequiredAssets gives the order
 * and FindAssetDef does key lookup, while canonicalAssetName maps loose spellings or paths to
 * runtime file names. compareStockVersion orders strict stable versions, and ParseCoreVersion
 * pulls a version out of probe output.
 */
#include "assets_fixture.h"

namespace tev::runtimeassets::test {
namespace {

// There are six entries in a fixed order: core and wintun are required and asn is not. An unknown
// key gives nullptr, and the core's file name depends on the platform.
TEST(AssetTable, HasTheSixAssetsInOrder) {
  std::vector<std::string> keys, files;
  for (const auto& d : RequiredAssets()) {
    keys.emplace_back(d.key);
    files.emplace_back(d.file);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "wintun", "geoip", "geosite", "mmdb", "asn"}));
  EXPECT_EQ(files,
            (std::vector<std::string>{std::string(CoreFileName()), "wintun.dll", "geoip.metadb",
                                      "geosite.dat", "country.mmdb", "asn.dat"}));
  EXPECT_TRUE(FindAssetDef("core")->required);
  EXPECT_TRUE(FindAssetDef("wintun")->required);
  EXPECT_FALSE(FindAssetDef("asn")->required);
  EXPECT_EQ(FindAssetDef("mmdb")->label, "MMDB");
  EXPECT_EQ(FindAssetDef("nope"), nullptr);
#ifdef _WIN32
  EXPECT_EQ(CoreFileName(), "clash.exe");
#else
  EXPECT_EQ(CoreFileName(), "clash");
#endif
}

// Matching ignores case and surrounding spaces and keeps only the last path component, whichever
// separator is used; "../" is resolved and a trailing slash dropped. The listed core spellings map
// to the platform's core name, and GeoLite2-ASN.mmdb maps to asn.dat. A darwin build, a ".old"
// suffix, an empty string, ".." and "/" give no name.
TEST(CanonicalAssetName, MapsEveryKnownSpellingAndNothingElse) {
  const std::string core(CoreFileName());
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"clash.exe", core},
      {"clash", core},
      {"  MIHOMO.EXE ", core},
      {"mihomo", core},
      {"mihomo-windows-amd64.exe", core},
      {"mihomo-linux-amd64", core},
      {"mihomo-linux-amd64-compatible", core},
      {"core\\bin\\Mihomo-Windows-AMD64.exe", core},
      {"seed/core/bin/../bin/wintun.dll", "wintun.dll"},
      {"C:\\seed\\GeoIP.metadb", "geoip.metadb"},
      {"geosite.dat", "geosite.dat"},
      {"Country.MMDB", "country.mmdb"},
      {"asn.dat", "asn.dat"},
      {"GeoLite2-ASN.mmdb", "asn.dat"},
      {"model.bin", "Model.bin"},
      {"MODEL.BIN", "Model.bin"},
      {"mihomo-darwin-arm64", std::nullopt},
      {"clash.exe.old", std::nullopt},
      {"wintun.dll/", "wintun.dll"},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalAssetName(c.in), c.want) << c.in;
}

// Each of the three components is compared as a number, so v1.19.10 is newer than v1.19.2 and the
// "v" is optional. The largest 64-bit value is accepted, while a 20-digit component that overflows
// is rejected. Any other form fails on either side of the comparison with the same message:
// pre-release, build metadata, two or four parts, a leading zero, an uppercase V or a leading
// space.
TEST(CompareStockVersion, ComparesStableVersionsNumerically) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"v1.19.2", "1.19.2", 0},
      {"v1.19.2", "v1.19.10", -1},
      {"v1.20.0", "v1.19.99", 1},
      {"v2.0.0", "v10.0.0", -1},
      {"0.0.0", "v0.0.1", -1},
      {"v1.2.3", "v1.2.3", 0},
      {"v18446744073709551615.0.0", "v1.0.0", 1},
  };
  for (const Case& c : cases) {
    auto r = compareStockVersion(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.want) << c.a << " " << c.b;
  }
  for (const char* bad : {"v1.19.2-devcore", "v1.2", "1.02.3", "v1.2.3.4", "", "V1.2.3", " v1.2.3",
                          "v1.2.3+build", "v99999999999999999999.0.0"}) {
    auto r = compareStockVersion(bad, "v1.0.0");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "неизвестная или нестабильная версия ядра");
    EXPECT_FALSE(compareStockVersion("v1.0.0", bad)) << bad;
  }
}

// ParseCoreVersion adds a missing "v", keeps a suffix after "-" or "+", and returns the first
// match in the output. Text before the "v" is dropped, as "alpha-v1.19.2-smart-7b5e" shows, and
// two components are not enough.
TEST(ParseCoreVersion, TakesTheFirstVersionInTheOutput) {
  struct Case {
    const char* out;
    std::optional<std::string> want;
  } cases[] = {
      {"Mihomo Meta v1.19.2 windows amd64 with go1.23.4", "v1.19.2"},
      {"Mihomo Meta 1.19.2 linux", "v1.19.2"},
      {"Mihomo Meta alpha-v1.19.2-smart-7b5e windows", "v1.19.2-smart-7b5e"},
      {"Devcore v1.19.2-devcore linux amd64", "v1.19.2-devcore"},
      {"build 1.2.3+meta.4 and 5.6.7", "v1.2.3+meta.4"},
      {"no version here", std::nullopt},
      {"v1.2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::ParseCoreVersion(c.out), c.want) << c.out;
}

}  // namespace
}  // namespace tev::runtimeassets::test
