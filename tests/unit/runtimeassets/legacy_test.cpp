/*
 * Tests MigrateLegacyAssets, which moves asset files from older places (app()/core/bin,
 * legacy()/core/bin and the top of data()) into the runtime folder bin(), and GetDataDirInfo,
 * which reports on those folders. The Legacy fixture adds the source paths and keptAside, which
 * lists every file saved under data()/backups/legacy-migrate. Each test lays out files, runs the
 * migration once or twice, and checks what moved, what stayed, what was deleted and what was kept
 * aside.
 */
#include <regex>

#include "assets_fixture.h"
#include "core/runtimeassets/internal.h"
#include "core/utils/paths.h"

namespace tev::runtimeassets::test {
namespace {

using tev::test::ReadText;
using tev::test::WriteText;

class Legacy : public AssetsTest {
 protected:
  fs::path appBin() const { return app() / "core" / "bin"; }
  fs::path legacyBin() const { return legacy() / "core" / "bin"; }
  // Walks the backup tree recursively and collects only regular files. It returns an empty list
  // when nothing was ever kept, so tests can assert emptiness without the folder existing.
  std::vector<fs::path> keptAside() const {
    std::vector<fs::path> out;
    fs::path root = data() / "backups" / "legacy-migrate";
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }
  std::string coreName() const { return std::string(CoreFileName()); }
};

// The app folder takes precedence for geoip.metadb. On the first run only the winning source
// moves, and the other copies are left untouched. Slots with a single source, asn from legacy and
// mmdb from data, are filled from wherever that file is.
TEST_F(Legacy, TheFirstSourceFillsAnEmptySlotAndTheOthersWait) {
  fs::remove_all(bin());
  WriteText(appBin() / "geoip.metadb", "from app");
  WriteText(legacyBin() / "geoip.metadb", "from legacy");
  WriteText(data() / "geoip.metadb", "from data");
  WriteText(legacyBin() / "asn.dat", "asn from legacy");
  WriteText(data() / "country.mmdb", "mmdb from data");
  ASSERT_TRUE(MigrateLegacyAssets());
  EXPECT_EQ(ReadText(bin() / "geoip.metadb"), "from app");
  EXPECT_FALSE(fs::exists(appBin() / "geoip.metadb"));
  EXPECT_EQ(ReadText(legacyBin() / "geoip.metadb"), "from legacy") << "left alone this time";
  EXPECT_EQ(ReadText(data() / "geoip.metadb"), "from data");
  EXPECT_EQ(ReadText(bin() / "asn.dat"), "asn from legacy");
  EXPECT_EQ(ReadText(bin() / "country.mmdb"), "mmdb from data");
#ifndef _WIN32
  // The migration creates bin() with mode 0755. Masking with perms::all drops any special bits
  // before the comparison.
  EXPECT_EQ(fs::status(bin()).permissions() & fs::perms::all, fs::perms(0755));
#endif

  // The next run finds the slot taken and clears the leftovers.
  ASSERT_TRUE(MigrateLegacyAssets());
  // On the second run, with the slot already taken, both leftover geoip files are deleted and none
  // are backed up.
  EXPECT_EQ(ReadText(bin() / "geoip.metadb"), "from app");
  EXPECT_FALSE(fs::exists(legacyBin() / "geoip.metadb"));
  EXPECT_FALSE(fs::exists(data() / "geoip.metadb"));
  EXPECT_TRUE(keptAside().empty()) << "geodata is not worth keeping";
}

// While a replacement of the core is unfinished its slot belongs to the
// journal's recovery: a core moved in meanwhile would be neither the old nor
// the new one, and the recovery would refuse it for ever.
TEST_F(Legacy, AnUnfinishedReplacementKeepsTheCoreSlotEmpty) {
  // The journal records a replacement with no previous core. While it exists, the legacy core
  // stays where it is and is not copied in, but other assets still migrate. Once the journal is
  // removed, the next run moves the very same file into the core slot.
  fs::create_directories(bin());
  WriteText(detail::JournalPath(core()), R"({"oldHash":"","newHash":"ab","hadOld":false})");
  WriteFakeCore(legacyBin() / coreName(), "version=v1.0.0 legacy");
  WriteText(legacyBin() / "geoip.metadb", "geo");
  const std::string legacyCore = Sha(legacyBin() / coreName());
  ASSERT_TRUE(MigrateLegacyAssets());
  EXPECT_FALSE(fs::exists(core()));
  EXPECT_EQ(Sha(legacyBin() / coreName()), legacyCore) << "left where it was";
  EXPECT_EQ(ReadText(bin() / "geoip.metadb"), "geo") << "the other slots are filled";

  fs::remove(detail::JournalPath(core()));
  ASSERT_TRUE(MigrateLegacyAssets());
  ASSERT_TRUE(fs::exists(core()));
  EXPECT_EQ(Sha(core()), legacyCore);
}

// A legacy core that differs from the runtime core, and a data() wintun.dll that differs from the
// runtime DLL, are kept aside. The app core, identical to the runtime one, is deleted without a
// backup. So exactly two files end up in the backup tree, each in a folder named by a 14-digit
// stamp.
TEST_F(Legacy, ADifferentLeftoverCoreOrWintunIsKeptAsideAndAnEqualOneDropped) {
  WriteFakeCore(core(), "version=v1.2.3");
  WriteFakeCore(legacyBin() / coreName(), "version=v1.0.0 users-old");
  fs::create_directories(appBin());
  fs::copy_file(core(), appBin() / coreName());  // the same core: nothing to keep
  WriteSized(bin() / "wintun.dll", "MZ", 40000);
  WriteSized(data() / "wintun.dll", "MZ", 50000);
  std::string oldCore = Sha(legacyBin() / coreName());
  ASSERT_TRUE(MigrateLegacyAssets());
  EXPECT_FALSE(fs::exists(appBin() / coreName()));
  EXPECT_FALSE(fs::exists(legacyBin() / coreName()));
  EXPECT_FALSE(fs::exists(data() / "wintun.dll"));
  auto kept = keptAside();
  ASSERT_EQ(kept.size(), 2u);
  std::sort(kept.begin(), kept.end());
  const std::regex stamp(R"(\d{14})");
  for (const fs::path& p : kept) {
    EXPECT_TRUE(std::regex_match(p.parent_path().filename().string(), stamp)) << p;
  }
  std::vector<std::string> names{kept[0].filename().string(), kept[1].filename().string()};
  std::sort(names.begin(), names.end());
  std::vector<std::string> want{coreName(), "wintun.dll"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  for (const fs::path& p : kept) {
    if (p.filename() == coreName()) {
      EXPECT_EQ(Sha(p), oldCore);
    }
  }
}

// With an empty legacy path, files already in bin() are neither removed nor backed up.
TEST_F(Legacy, WithoutALegacyFolderTheRuntimeFolderIsNeverASource) {
  // No legacy folder: its core/bin is DataDir/core/bin itself, which must
  // not be taken for a leftover and cleared.
  SetDirs(Dirs{app(), data(), {}, false});
  WriteFakeCore(core(), "version=v1.2.3");
  WriteText(bin() / "asn.dat", "asn");
  ASSERT_TRUE(MigrateLegacyAssets());
  EXPECT_TRUE(fs::exists(core()));
  EXPECT_EQ(ReadText(bin() / "asn.dat"), "asn");
  EXPECT_TRUE(keptAside().empty());
}

// Only known asset file names are moved. Other files stay in data(), and a directory named like an
// asset is neither moved nor recreated as a file in bin().
TEST_F(Legacy, DataDirFilesThatAreNoAssetsStay) {
  WriteText(data() / "config.yaml", "x");
  WriteText(data() / "clash.exe.old", "x");
  fs::create_directories(data() / "geosite.dat");  // a folder, not a file
  ASSERT_TRUE(MigrateLegacyAssets());
  EXPECT_TRUE(fs::exists(data() / "config.yaml"));
  EXPECT_TRUE(fs::exists(data() / "clash.exe.old"));
  EXPECT_TRUE(fs::is_directory(data() / "geosite.dat"));
  EXPECT_FALSE(fs::exists(bin() / "geosite.dat"));
}

// A fresh fixture reports the "dev" layout and no legacy data. Once an .installed marker exists in
// app(), the layout becomes "standard". An empty core file and a directory named wintun.dll count
// as absent. lastError first comes from deleteError in .migration.json, and a later
// .migration_error.json takes over with a prefixed message.
TEST_F(Legacy, ADataDirInfoReportsFoldersFilesAndMigrationRecords) {
  DataDirInfo info = GetDataDirInfo();
  EXPECT_EQ(info.appDir, app().string());
  EXPECT_EQ(info.dataDir, data().string());
  EXPECT_EQ(info.coreBinDir, bin().string());
  EXPECT_EQ(info.seedCoreBinDir, seedBin().string());
  EXPECT_EQ(info.coreExePath, core().string());
  EXPECT_FALSE(info.seedManifestExists);
  EXPECT_FALSE(info.coreExists || info.coreReady || info.layoutOK);
  EXPECT_EQ(info.layoutMode, "dev");
  EXPECT_EQ(info.legacyDataDir, legacy().string());
  EXPECT_FALSE(info.legacyExists);
  EXPECT_FALSE(info.migrated);
  EXPECT_EQ(info.lastError, "");

  WriteManifest({});
  WriteText(core(), "");                         // empty: absent
  fs::create_directories(bin() / "wintun.dll");  // a folder: absent
  WriteText(app() / ".installed", "");
  WriteText(legacyBin() / coreName(), "old");
  WriteText(data() / ".migration.json",
            R"({"version":1,"from":"a","to":"b","migratedAt":1,"sourceDeleted":false,)"
            R"("deleteError":"in use"})");
  info = GetDataDirInfo();
  EXPECT_TRUE(info.seedManifestExists);
  EXPECT_FALSE(info.coreExists);
  EXPECT_FALSE(info.wintunExists);
  EXPECT_EQ(info.layoutMode, "standard");
  EXPECT_TRUE(info.legacyExists);
  EXPECT_TRUE(info.legacyCoreExists);
  EXPECT_TRUE(info.migrated);
  EXPECT_EQ(info.lastError, "in use");

  WriteText(core(), "core");
  fs::remove(bin() / "wintun.dll");
  WriteText(bin() / "wintun.dll", "dll");
  WriteText(data() / ".migration_error.json",
            R"({"from":"a","to":"b","at":1,"error":"disk full","recoverable":true})");
  info = GetDataDirInfo();
  // A four-byte text file counts as a present and ready core here, so this report does not apply
  // the executable checks that CheckCore does.
  EXPECT_TRUE(info.coreExists && info.coreReady && info.layoutOK);
  EXPECT_TRUE(info.wintunExists && info.wintunReady);
  EXPECT_EQ(info.lastError, "миграция не удалась: disk full");

  // The JSON form has 26 keys; coreError is omitted while empty and appears once it is set.
  nlohmann::json j = info;
  EXPECT_EQ(j.size(), 26u) << j.dump();
  EXPECT_FALSE(j.contains("coreError"));
  EXPECT_EQ(j["lastError"], "миграция не удалась: disk full");
  info.coreError = "x";
  EXPECT_EQ(nlohmann::json(info)["coreError"], "x");
}

}  // namespace
}  // namespace tev::runtimeassets::test
