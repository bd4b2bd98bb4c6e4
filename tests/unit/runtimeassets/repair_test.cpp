/*
 * Tests the repair of runtime assets from the seed folder and the reports around it.
 * RepairFromSeed copies seedBin() files into bin() for the selected groups according to the
 * reason: "missing-only" fills absent files, "invalid" also replaces failing ones, "force" copies
 * all of them, and other reasons copy nothing. Each copy is recorded in the asset state with the
 * seed's hash. The manifest hash is stored only once every selected asset is synchronised, which
 * lets a later repair after a new seed tell a user's own file from an outdated seed copy. The
 * tests also cover EnsureReady, GetStatus, MergeStatus, the seed catalog, and how the state file
 * is read and written.
 */
#include "assets_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tev::runtimeassets::test {
namespace {

using tev::test::ReadText;
using tev::test::WriteText;

// The four optional data files, selected together by the dataFiles flag.
const char* const kDataFiles[] = {"geoip.metadb", "geosite.dat", "country.mmdb", "asn.dat"};

class Repair : public AssetsTest {
 protected:
  // The three flags select the core, wintun and the data files; reason picks the copy policy.
  Status repair(bool core, bool wintun, bool dataFiles, std::string_view reason) {
    return RepairFromSeed(Context::Background(), core, wintun, dataFiles, reason);
  }
  // Returns false when the runtime file is missing, so a skipped copy never counts as a match.
  bool sameAsSeed(std::string_view file) {
    fs::path rt = bin() / std::string(file);
    return fs::exists(rt) && Sha(rt) == Sha(seedBin() / std::string(file));
  }
  std::string coreName() const { return std::string(CoreFileName()); }
};

// With "missing-only" a broken core is not a gap, and the user's geosite stays. Exactly four
// copies are recorded in the state: wintun and three data files, each with the seed's hash and the
// source "seed".
TEST_F(Repair, MissingOnlyFillsTheGapsAndRecordsEveryCopy) {
  writeSeed("v1.2.3");
  WriteText(bin() / "geosite.dat", "the user's own geosite");
  WriteSized(core(), "garbage", kCoreMinSize);  // present but broken: not a gap
  ASSERT_TRUE(repair(true, true, true, "missing-only"));
  EXPECT_FALSE(sameAsSeed(coreName()));
  EXPECT_EQ(ReadText(bin() / "geosite.dat"), "the user's own geosite");
  for (const char* f : {"wintun.dll", "geoip.metadb", "country.mmdb", "asn.dat"}) {
    EXPECT_TRUE(sameAsSeed(f)) << f;
  }
  AssetState st = LoadAssetState();
  EXPECT_EQ(st.seedManifestSha256, Sha(SeedManifestPath()));
  EXPECT_EQ(st.copiedAssets.size(), 4u);
  EXPECT_EQ(st.copiedAssets["wintun.dll"], (CopiedAsset{Sha(seedBin() / "wintun.dll"), "seed"}));
  EXPECT_FALSE(st.copiedAssets.contains("geosite.dat"));
}

// Each case starts without a core and without state, so a record from an earlier case cannot
// protect or expose the file. A working core with an older version is kept, because "invalid" does
// not upgrade. A 100-byte DLL, under the 32 KiB minimum, is replaced, while an empty geoip file
// counts as present and stays.
TEST_F(Repair, InvalidReplacesBrokenFilesAndCoresWhoseVersionCannotBeRead) {
  writeSeed("v1.2.3");
  struct Case {
    std::string name;
    std::function<void()> make;
    bool replaced;
  } cases[] = {
      {"broken core", [&] { WriteSized(core(), "MZ", kCoreMinSize); }, true},
      {"core without a version", [&] { WriteFakeCore(core(), "no-version"); }, true},
      {"working core", [&] { WriteFakeCore(core(), "version=v1.0.0"); }, false},
      {"missing core", [&] { fs::remove(core()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(core());
    fs::remove(AssetStatePath());
    c.make();
    ASSERT_TRUE(repair(true, false, false, "invalid"));
    EXPECT_EQ(sameAsSeed(coreName()), c.replaced);
  }
  // Data files only count when they are missing: any content will do.
  WriteText(bin() / "geoip.metadb", "");
  WriteSized(bin() / "wintun.dll", "MZ", 100);
  ASSERT_TRUE(repair(false, true, true, "invalid"));
  EXPECT_EQ(ReadText(bin() / "geoip.metadb"), "");
  EXPECT_TRUE(sameAsSeed("wintun.dll"));
  EXPECT_TRUE(sameAsSeed("asn.dat"));
}

// "something-else" copies nothing, not even the missing wintun.dll. "force" copies only the
// selected groups, so the data run leaves the core and the DLL alone until the last call selects
// them.
TEST_F(Repair, ForceCopiesEverySelectedFileAndOtherReasonsNone) {
  writeSeed("v1.2.3");
  WriteFakeCore(core(), "version=v9.9.9");
  for (const char* f : kDataFiles) WriteText(bin() / f, "mine");
  ASSERT_TRUE(repair(false, false, true, "something-else"));
  EXPECT_EQ(ReadText(bin() / "asn.dat"), "mine");
  EXPECT_FALSE(fs::exists(bin() / "wintun.dll"));
  ASSERT_TRUE(repair(false, false, true, "force"));
  for (const char* f : kDataFiles) EXPECT_TRUE(sameAsSeed(f)) << f;
  EXPECT_FALSE(sameAsSeed(coreName())) << "the core was not selected";
  EXPECT_FALSE(fs::exists(bin() / "wintun.dll"));
  ASSERT_TRUE(repair(true, true, false, "force"));
  EXPECT_TRUE(sameAsSeed(coreName()));
  EXPECT_TRUE(sameAsSeed("wintun.dll"));
}

// The state records the first seed copy of the core. The user's core differs from that record, so
// the new seed does not overwrite it, even though "invalid" would otherwise replace a core whose
// version cannot be read. A note goes to stderr, the new manifest hash is stored, and the copy
// record keeps the seed hash rather than the user's.
TEST_F(Repair, AFileTheUserReplacedSurvivesANewSeed) {
  writeSeed("v1.2.3");
  ASSERT_TRUE(repair(true, true, true, "missing-only"));
  // The user puts a core of their own in place; its version cannot be read,
  // which would make "invalid" copy the seed over it.
  WriteFakeCore(core(), "no-version users-own-build");
  std::string users = Sha(core());
  writeSeed("v1.2.4");  // a new installation: new seed files, new manifest
  testing::internal::CaptureStderr();
  ASSERT_TRUE(repair(true, false, false, "invalid"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Sha(core()), users);
  EXPECT_NE(err.find("[runtimeassets] ресурс " + coreName() +
                     " изменён пользователем вручную, при обновлении перезапись пропущена\n"),
            std::string::npos)
      << err;
  // The new manifest counts as synchronised: the next run sees no change.
  AssetState st = LoadAssetState();
  EXPECT_EQ(st.seedManifestSha256, Sha(SeedManifestPath()));
  EXPECT_NE(st.copiedAssets[coreName()].sha256, users);
}

// The seed core is rewritten without a readable version, and the manifest is updated to match.
// Because the runtime copy still equals its recorded seed hash, a newer seed replaces it. A
// runtime file with no state record is also synchronised, with a note on stderr.
TEST_F(Repair, ASeedCopyWhoseVersionCannotBeReadIsUpdatedByANewSeed) {
  writeSeed("v1.2.3");
  // Seed copies without a readable version, as an older installation left them.
  WriteFakeCore(seedCore(), "no-version old-seed");
  WriteManifest({MetaFor(seedCore(), CoreFileName(), "v1.2.3")});
  ASSERT_TRUE(repair(true, false, false, "missing-only"));
  ASSERT_TRUE(sameAsSeed(coreName()));
  writeSeed("v1.2.4");
  ASSERT_TRUE(repair(true, false, false, "invalid"));
  EXPECT_TRUE(sameAsSeed(coreName()));
  // A runtime file nobody recorded is synchronised with a note.
  WriteFakeCore(core(), "no-version unrecorded");
  fs::remove(AssetStatePath());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(repair(true, false, false, "invalid"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sameAsSeed(coreName()));
  EXPECT_NE(err.find("[runtimeassets] для ресурса " + coreName() +
                     " нет записи о копировании, синхронизация из seed\n"),
            std::string::npos)
      << err;
}

// The seed holds only asn.dat. The two missing required assets are joined into one error with "; "
// in table order, while missing optional ones are only logged and skipped. asn.dat is still copied
// and recorded, and the manifest hash stays empty.
TEST_F(Repair, MissingRequiredSeedsAreJoinedErrorsAndMissingOptionalOnesOnlyLogged) {
  fs::create_directories(seedBin());
  WriteText(seedBin() / "asn.dat", "asn");
  WriteManifest({MetaFor(seedBin() / "asn.dat", "asn.dat", "")});
  testing::internal::CaptureStderr();
  auto s = repair(true, true, true, "missing-only");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s);
  fs::path sc = seedCore(), sw = seedBin() / "wintun.dll";
  EXPECT_EQ(s.error().Text(), "обязательный seed-ресурс недоступен: " + coreName() +
                                  " path=" + sc.string() +
                                  " error=файл ядра не найден; обязательный seed-ресурс "
                                  "недоступен: wintun.dll path=" +
                                  sw.string() + " error=wintun.dll не найден");
  EXPECT_NE(err.find("[runtimeassets] необязательный seed-ресурс недоступен, пропуск: "
                     "geoip.metadb path=" +
                     (seedBin() / "geoip.metadb").string() + " error=GeoIP: файл не найден\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[runtimeassets] самовосстановление из seed успешно: asn.dat\n"),
            std::string::npos);
  EXPECT_TRUE(sameAsSeed("asn.dat")) << "one failure does not stop the other copies";
  AssetState st = LoadAssetState();
  EXPECT_TRUE(st.copiedAssets.contains("asn.dat"));
  EXPECT_EQ(st.seedManifestSha256, "") << "not synchronised while errors remain";
}

// A non-empty directory counts as present under "missing-only". Under "force" the copy onto it
// fails with the source and target paths, yet asn.dat is still copied.
TEST_F(Repair, AFailedCopyIsReportedAndTheOthersStillHappen) {
  writeSeed("v1.2.3");
  // A non-empty folder in the runtime file's place cannot be replaced.
  WriteText(bin() / "geoip.metadb" / "inside", "x");
  auto s = repair(false, false, true, "missing-only");
  EXPECT_TRUE(s) << "a folder counts as present, so missing-only leaves it";
  s = repair(false, false, true, "force");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with(
      "не удалось скопировать seed-ресурс: " + (seedBin() / "geoip.metadb").string() + " -> " +
      (bin() / "geoip.metadb").string() + ": "))
      << s.error().Text();
  EXPECT_TRUE(sameAsSeed("asn.dat"));
}

// The state path is made a directory by writing a file inside it, so saving fails. The copies done
// before the save remain in place.
TEST_F(Repair, AStateThatCannotBeSavedIsAnError) {
  writeSeed("v1.2.3");
  WriteText(AssetStatePath() / "blocker", "x");
  auto s = repair(false, false, true, "missing-only");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("не удалось сохранить asset-state: "))
      << s.error().Text();
  EXPECT_TRUE(sameAsSeed("asn.dat"));
}

// With the flag set, no repair reason copies the core. "missing-only" skips the core but copies
// wintun and leaves the manifest hash unset, and "force" on the core returns an error.
TEST_F(Repair, TheStockTransactionOwnsTheCoreOnceTheFlagIsSet) {
  writeSeed("v1.2.3");
  SetStockReconcileFlag();
  ASSERT_TRUE(repair(true, true, false, "missing-only"));
  EXPECT_FALSE(fs::exists(core()));
  EXPECT_TRUE(sameAsSeed("wintun.dll"));
  EXPECT_EQ(LoadAssetState().seedManifestSha256, "")
      << "only the stock transaction may mark the core's seed as synchronised";
  auto s = repair(true, false, false, "force");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "ядро не восстанавливается копированием: явное восстановление ядра выполняется "
            "только через stock-транзакцию");
  EXPECT_FALSE(fs::exists(core()));
}

// Requesting only the core copies it from the seed and probes its version. An unrequested wintun
// stays missing, so status.ready is false without any error, and no data files are copied.
TEST_F(Repair, EnsureReadyRepairsOnlyWhatIsNeeded) {
  writeSeed("v1.2.3");
  auto r = EnsureReady(Context::Background(), true, false, false, "invalid");
  EXPECT_FALSE(r.error) << r.error->Text();
  EXPECT_TRUE(r.status.coreReady);
  EXPECT_FALSE(r.status.wintunReady);
  EXPECT_FALSE(r.status.ready);
  EXPECT_FALSE(fs::exists(bin() / "geoip.metadb")) << "data was not required";
  EXPECT_EQ(r.status.assets["core"].version, "v1.2.3");
  // A ready set is left alone, unless the reason is "force".
  WriteText(bin() / "asn.dat", "mine");
  r = EnsureReady(Context::Background(), true, false, true, "invalid");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(ReadText(bin() / "asn.dat"), "mine");
  r = EnsureReady(Context::Background(), false, true, true, "force");
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(sameAsSeed("asn.dat"));
  EXPECT_TRUE(r.status.ready);
}

// With no seed at all, the error comes from the repair. With a seed and the flag set, the core
// copy is skipped, and the re-check reports the core's error with its path. A 10-byte DLL in both
// folders means the seed copy is unusable as well.
TEST_F(Repair, EnsureReadyReportsARequiredAssetThatStaysUnusable) {
  auto r = EnsureReady(Context::Background(), true, false, false, "invalid");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Text().starts_with("обязательный seed-ресурс недоступен: "));
  EXPECT_FALSE(r.status.coreReady);
  EXPECT_EQ(r.status.assets["core"].errorCode, "missing");

  writeSeed("v1.2.3");
  SetStockReconcileFlag();  // the copy is skipped, so the core stays missing
  r = EnsureReady(Context::Background(), true, false, false, "invalid");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(),
            "ядро по-прежнему недоступно: файл ядра не найден (" + core().string() + ")");

  WriteSized(bin() / "wintun.dll", "MZ", 10);
  WriteSized(seedBin() / "wintun.dll", "MZ", 10);
  r = EnsureReady(Context::Background(), false, true, false, "invalid");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Text().starts_with("обязательный seed-ресурс недоступен: wintun.dll"));
}

// After a full repair, every one of the six assets is ready, the folders are reported and the JSON
// carries the probed core version.
TEST_F(Repair, StatusCarriesTheFoldersAndEveryAsset) {
  writeSeed("v1.2.3");
  ASSERT_TRUE(repair(true, true, true, "missing-only"));
  RuntimeAssetStatus st = GetStatus(Context::Background());
  EXPECT_EQ(st.appDir, app().string());
  EXPECT_EQ(st.dataDir, data().string());
  EXPECT_EQ(st.coreBinDir, bin().string());
  EXPECT_EQ(st.seedCoreBinDir, seedBin().string());
  EXPECT_EQ(st.assets.size(), 6u);
  EXPECT_TRUE(st.coreReady && st.wintunReady && st.ready);
  for (const auto& [key, h] : st.assets) EXPECT_TRUE(h.ready) << key;
  nlohmann::json j = st;
  EXPECT_EQ(j["assets"]["core"]["version"], "v1.2.3");
}

// String fields take the last non-empty value, and assets merge by key with later entries winning.
// coreReady and wintunReady are true if any input has them. ready is then true here although both
// inputs have it false, and MergeStatus({a}) stays not ready because a lacks wintun, so ready
// follows the merged core and wintun flags. An empty list gives a default status.
TEST(MergeStatus, LaterEntriesWinAndReadinessIsAnyOf) {
  AssetHealth coreA, coreB, geo;
  coreA.key = coreB.key = "core";
  coreA.error = "a";
  coreB.error = "b";
  geo.key = "geoip";
  RuntimeAssetStatus a{"appA", "dataA", "binA", "seedA", {{"core", coreA}, {"geoip", geo}},
                       true,   false,   false};
  RuntimeAssetStatus b{"", "dataB", "", "seedB", {{"core", coreB}}, false, true, false};
  RuntimeAssetStatus m = MergeStatus({a, b});
  EXPECT_EQ(m.appDir, "appA");
  EXPECT_EQ(m.dataDir, "dataB");
  EXPECT_EQ(m.coreBinDir, "binA");
  EXPECT_EQ(m.seedCoreBinDir, "seedB");
  EXPECT_EQ(m.assets.at("core").error, "b");
  EXPECT_EQ(m.assets.at("geoip"), geo);
  EXPECT_TRUE(m.coreReady);
  EXPECT_TRUE(m.wintunReady);
  EXPECT_TRUE(m.ready);
  EXPECT_EQ(MergeStatus({}), RuntimeAssetStatus{});
  EXPECT_FALSE(MergeStatus({a}).ready);
}

// Without a manifest the catalog fails but still lists six seed rows. Extra manifest entries are
// matched by name or by a Windows-style path: GeoLite2-ASN.mmdb becomes asn.dat, and readme.txt is
// dropped. The entries come out sorted by name. A seed row serialises only non-empty fields, with
// ready kept even when false.
TEST_F(Repair, SeedCatalogListsKnownEntriesAndTheSeedsHealthInTableOrder) {
  SeedCatalogStatus none = GetSeedCatalogStatus(Context::Background());
  EXPECT_FALSE(none.manifestExists);
  EXPECT_FALSE(none.catalogOK);
  EXPECT_TRUE(none.catalogError.starts_with("seed manifest недоступен: ")) << none.catalogError;
  ASSERT_EQ(none.assets.size(), 6u);

  writeSeed("v1.2.3", false, false);
  SeedManifest m = *LoadSeedManifest();
  SeedAssetMeta byPath;
  byPath.path = "core\\bin\\GeoLite2-ASN.mmdb";
  SeedAssetMeta unknown;
  unknown.name = "readme.txt";
  m.assets.push_back(byPath);
  m.assets.push_back(unknown);
  WriteText(SeedManifestPath(), nlohmann::json(m).dump());
  SeedCatalog cat = LoadSeedCatalog();
  EXPECT_TRUE(cat.ok);
  EXPECT_EQ(cat.manifestPath, SeedManifestPath());
  std::vector<std::string> names;
  for (const auto& [name, meta] : cat.entries) names.push_back(name);
  std::vector<std::string> want{"asn.dat", coreName()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  SeedCatalogStatus st = GetSeedCatalogStatus(Context::Background());
  EXPECT_TRUE(st.manifestExists);
  EXPECT_TRUE(st.catalogOK);
  ASSERT_EQ(st.assets.size(), 6u);
  EXPECT_EQ(st.assets[0].key, "core");
  EXPECT_TRUE(st.assets[0].ready);
  EXPECT_EQ(st.assets[0].sha256, Sha(seedCore()));
  EXPECT_EQ(st.assets[0].path, seedCore().string());
  // A development seed without Wintun and geodata: those are just missing.
  EXPECT_EQ(st.assets[1].name, "wintun.dll");
  EXPECT_FALSE(st.assets[1].ready);
  EXPECT_EQ(st.assets[1].error, "wintun.dll не найден");
  EXPECT_EQ(nlohmann::json(st.assets[5]),
            (nlohmann::json{{"key", "asn"},
                            {"name", "asn.dat"},
                            {"label", "ASN"},
                            {"path", (seedBin() / "asn.dat").string()},
                            {"ready", false},
                            {"error", "ASN: файл не найден"}}));

  WriteText(SeedManifestPath(), "{not json");
  SeedCatalog bad = LoadSeedCatalog();
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error.starts_with("seed manifest повреждён: ")) << bad.error;
}

// A missing or malformed state file loads as an empty AssetState. Saving writes two-space-indented
// JSON with the keys in sorted order, and on POSIX the file gets mode 0644.
TEST_F(Repair, AssetStateIsReadLenientlyAndWrittenIndented) {
  EXPECT_EQ(LoadAssetState(), AssetState{});
  WriteText(AssetStatePath(), "[1,2");
  EXPECT_EQ(LoadAssetState(), AssetState{});
  AssetState st{"abc", {{"wintun.dll", {"00ff", "seed"}}}};
  ASSERT_TRUE(saveAssetState(st));
  EXPECT_EQ(LoadAssetState(), st);
  EXPECT_EQ(ReadText(AssetStatePath()),
            "{\n  \"copiedAssets\": {\n    \"wintun.dll\": {\n      \"sha256\": \"00ff\",\n"
            "      \"source\": \"seed\"\n    }\n  },\n  \"seedManifestSha256\": \"abc\"\n}");
#ifndef _WIN32
  struct stat sb {};
  ASSERT_EQ(::stat(AssetStatePath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
#endif
}

}  // namespace
}  // namespace tev::runtimeassets::test
