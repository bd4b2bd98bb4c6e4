// The development seed the build lays out next to the application's
// executable: a fresh data folder gets devcore through the same seed repair
// and stock transaction an installed copy uses.
#include "assets_fixture.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev::runtimeassets::test {
namespace {

class DevSeed : public AssetsTest {
 protected:
  void SetUp() override {
    AssetsTest::SetUp();
    SetDirs(Dirs{TEV_DEV_SEED_APP_DIR, data(), legacy(), false});
  }
  std::string manifestVersion() {
    auto m = LoadSeedManifest();
    EXPECT_TRUE(m) << m.error().Text();
    return m && !m->assets.empty() ? m->assets[0].version : "";
  }
};

TEST_F(DevSeed, AFreshDataFolderGetsItsCoreFromTheSeedRepair) {
  // The build step read the version from the seed core itself (under Wine
  // in the Windows build).
  EXPECT_TRUE(manifestVersion().starts_with("v")) << manifestVersion();
  auto r = EnsureReady(Context::Background(), true, false, false, "invalid");
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_TRUE(r.status.coreReady);
  EXPECT_EQ(Sha(core()), Sha(seedCore()));
  EXPECT_EQ(r.status.assets["core"].version, manifestVersion());
  EXPECT_TRUE(r.status.assets["core"].versionProbeOK);
}

TEST_F(DevSeed, WintunAndGeodataAreMissingNotBroken) {
  SeedCatalogStatus st = GetSeedCatalogStatus(Context::Background());
  EXPECT_TRUE(st.manifestExists);
  EXPECT_TRUE(st.catalogOK) << st.catalogError;
  ASSERT_EQ(st.assets.size(), 6u);
  EXPECT_TRUE(st.assets[0].ready) << st.assets[0].error;
  for (std::size_t i = 1; i < st.assets.size(); ++i) {
    AssetHealth h = CheckAssetAt(Context::Background(), *FindAssetDef(st.assets[i].key),
                                 seedBin() / st.assets[i].name);
    EXPECT_EQ(h.errorCode, "missing") << st.assets[i].key;
  }
  // The optional files are skipped quietly; nothing fails.
  EXPECT_TRUE(RepairFromSeed(Context::Background(), true, false, true, "missing-only"));
  RuntimeAssetStatus status = GetStatus(Context::Background());
  EXPECT_TRUE(status.coreReady);
  EXPECT_EQ(status.assets["geoip"].errorCode, "missing");
}

TEST_F(DevSeed, TheStockTransactionInstallsIt) {
  auto r = reconcileBundledStock(
      Context::Background(), core(),
      [](const fs::path& p) { return ValidateExecutable(p, kCoreMinSize, kCoreMaxSize); }, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->message, "Встроенное stock-ядро обновлено до " + manifestVersion());
  EXPECT_EQ(Sha(core()), Sha(seedCore()));
}

}  // namespace
}  // namespace tev::runtimeassets::test
