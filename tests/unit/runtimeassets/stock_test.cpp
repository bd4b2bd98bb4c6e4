/*
 * Tests for reconciling the bundled seed core into the runtime folder. The Stock fixture wraps
 * reconcileBundledStock for the runtime core with a size-bounded executable check. Its helpers
 * cover three jobs: planting a core recorded as a seed copy, checking that the seed landed byte
 * for byte and was recorded, and checking that no journal, backup or staged copy is left behind.
 * Each test calls writeSeed first and then shapes the runtime folder, state and manifest before
 * the run. Cases that need a failing saver or a missing state call ReconcileStock with a
 * hand-built StockPlan; crash recovery is driven by journals written by hand.
 */
#include <functional>

#include "assets_fixture.h"
#include "core/runtimeassets/internal.h"
#include "core/runtimeassets/stock_internal.h"
#include "core/utils/files.h"

namespace tev::runtimeassets::test {
namespace {

using tev::test::ReadText;
using tev::test::WriteText;

// The validator handed to every reconcile call: the seed and the installed copy must pass the same
// executable check within the core size bounds.
Status validateCore(const fs::path& p) { return ValidateExecutable(p, kCoreMinSize, kCoreMaxSize); }

class Stock : public AssetsTest {
 protected:
  // Always targets core(). With force left false, a core the state does not record as a seed copy
  // is kept.
  Result<StockOutcome> reconcile(bool force = false) {
    return reconcileBundledStock(Context::Background(), core(), validateCore, force);
  }
  // A runtime core that the seed put there earlier, recorded as such.
  void recordedRuntime(std::string_view words) {
    // The state is loaded rather than built fresh, so entries already recorded survive. The record
    // holds this file's hash with origin "seed", which is what marks the core as the seed's own
    // copy.
    WriteFakeCore(core(), words);
    AssetState st = LoadAssetState();
    st.copiedAssets[std::string(CoreFileName())] = {Sha(core()), "seed"};
    ASSERT_TRUE(saveAssetState(st));
  }
  // No journal, backup or staged copy is left in the runtime folder.
  void expectClean() {
    // Staged copies are found only by their ".seed-stage-" name prefix. Any file with that prefix
    // counts as left over.
    EXPECT_FALSE(fs::exists(detail::JournalPath(core())));
    EXPECT_FALSE(fs::exists(detail::BackupPath(core())));
    for (const auto& e : fs::directory_iterator(bin())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".seed-stage-")) << e.path();
    }
  }
  void expectSeedInstalled() {
    // Asserted first so that Sha is never taken of an absent file.
    ASSERT_TRUE(fs::exists(core()));
    EXPECT_EQ(Sha(core()), Sha(seedCore()));
    // Besides the bytes, the record must now hold the seed's hash. A copy left unrecorded would
    // later read as a user's core.
    EXPECT_EQ(LoadAssetState().copiedAssets[std::string(CoreFileName())],
              (CopiedAsset{Sha(seedCore()), "seed"}));
  }
  void setManifestField(const std::string& key, const nlohmann::json& value) {
    // Only the first asset entry is edited; these tests treat it as the core's entry.
    auto j = nlohmann::json::parse(ReadText(SeedManifestPath()));
    j["assets"][0][key] = value;
    WriteText(SeedManifestPath(), j.dump());
  }
};

TEST_F(Stock, AMissingRuntimeCoreIsInstalledAndRecorded) {
  writeSeed("v1.2.4");
  // The whole runtime folder is gone, so the install must create it as well as the file.
  fs::remove_all(bin());
  auto r = reconcile();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->message, "Встроенное stock-ядро обновлено до v1.2.4");
  expectSeedInstalled();
  expectClean();
#ifndef _WIN32
  // The installed copy must be executable by its owner; POSIX permission bits are checked only off
  // Windows.
  EXPECT_EQ(fs::status(core()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
#endif
}

TEST_F(Stock, ARecordedSeedCopyIsReplacedOnlyByANewerStableVersion) {
  // Each case is a recorded seed copy of a different version against a v1.2.4 seed. v1.10.0 counts
  // as newer than v1.2.4, so versions compare by number, not as text.
  struct Case {
    std::string runtimeWords;
    bool changed;
    std::string message;
  } cases[] = {
      {"version=v1.2.3", true, "Встроенное stock-ядро обновлено до v1.2.4"},
      {"version=v1.2.4", false, "Ядро не старее встроенного"},
      {"version=v1.10.0", false, "Ядро не старее встроенного"},
      {"version=v1.2.3-alpha", false, "Нестабильное ядро сохранено"},
      {"no-version", false, "Версия ядра неизвестна; замена пропущена"},
  };
  writeSeed("v1.2.4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtimeWords);
    // Each pass rewrites the core and its record, so a case never starts from the core a previous
    // case installed.
    recordedRuntime(c.runtimeWords);
    std::string before = Sha(core());
    auto r = reconcile();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->changed, c.changed);
    EXPECT_EQ(r->message, c.message);
    if (c.changed) {
      expectSeedInstalled();
    } else {
      EXPECT_EQ(Sha(core()), before);
    }
    expectClean();
  }
}

TEST_F(Stock, ACoreTheUserPutThereIsKeptUnlessTheRepairIsForced) {
  writeSeed("v1.2.4");
  WriteFakeCore(core(), "version=v1.0.0 users-own");
  std::string users = Sha(core());
  // The second pass shows that the first recorded nothing that would let the user's core be taken
  // for a seed copy.
  for (int i = 0; i < 2; ++i) {
    auto r = reconcile();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->changed);
    EXPECT_EQ(r->message, "Неизвестное или пользовательское ядро сохранено");
    EXPECT_EQ(Sha(core()), users);
  }
  // A record of another file's hash is no record of this one.
  recordedRuntime("version=v1.0.0 recorded");
  // The record still holds the hash of the "recorded" file, so these new bytes are not covered by
  // it.
  WriteFakeCore(core(), "version=v1.0.0 users-own");
  EXPECT_EQ(reconcile()->message, "Неизвестное или пользовательское ядро сохранено");
  // The repair replaces the core even though reconcile kept it.
  auto r = RepairBundledStock(Context::Background(), core(), validateCore);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->changed);
  expectSeedInstalled();
  expectClean();
}

TEST_F(Stock, ASeedThatDisagreesWithItsManifestBlocksTheUpdate) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  };
  // A zero size and a hash that is too short or not hex fail as an incomplete manifest before the
  // file is compared. Sixty-four 'a' characters form a well-formed hash that does not match, so
  // that case reaches the hash comparison.
  std::vector<Case> cases = {
      {"size", [&] { setManifestField("size", fs::file_size(seedCore()) + 1); },
       "неверный размер или тип seed: " + seedCore().string()},
      {"zero size", [&] { setManifestField("size", 0); }, "неполный seed manifest"},
      {"hash", [&] { setManifestField("sha256", std::string(64, 'a')); },
       "SHA256 seed не совпадает: " + seedCore().string()},
      {"short hash", [&] { setManifestField("sha256", "abcd"); }, "неполный seed manifest"},
      {"not hex", [&] { setManifestField("sha256", std::string(64, 'z')); },
       "неполный seed manifest"},
      {"version", [&] { setManifestField("version", "v1.2.5"); },
       "версия seed не совпадает с manifest"},
      {"unstable version", [&] { setManifestField("version", "v1.2.4-rc1"); },
       "версия seed не совпадает с manifest"},
      {"no core entry", [&] { WriteManifest({}); }, "manifest встроенного ядра недоступен"},
      {"no manifest", [&] { fs::remove(SeedManifestPath()); },
       "manifest встроенного ядра недоступен"},
      {"seed is a folder",
       [&] {
         fs::remove(seedCore());
         fs::create_directories(seedCore());
       },
       "неверный размер или тип seed: " + seedCore().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh app folder and no runtime core. Each failure must therefore
    // leave no core and nothing staged.
    fs::remove_all(app());
    writeSeed("v1.2.4");
    fs::remove(core());
    c.spoil();
    auto r = reconcile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_FALSE(fs::exists(core()));
    expectClean();
  }
}

TEST_F(Stock, APreReleaseSeedInstallsButNeverReplacesByVersion) {
  writeSeed("v1.2.4-rc1");
  // With no runtime core, a pre-release seed still installs.
  auto r = reconcile();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->message, "Встроенное stock-ядро обновлено до v1.2.4-rc1");
  expectSeedInstalled();
  recordedRuntime("version=v1.2.3");
  // A pre-release seed does not replace a recorded v1.2.3 copy by version; the outcome reports the
  // core as kept.
  r = reconcile();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->message, "Нестабильное ядро сохранено");
  // A manifest that writes the same stable version differently still matches.
  writeSeed("v1.2.4");
  // The seed itself reports v1.2.4 while the manifest says "1.2.4". The two still match, and the
  // recorded v1.2.3 copy is replaced.
  setManifestField("version", "1.2.4");
  r = reconcile();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->message, "Встроенное stock-ядро обновлено до v1.2.4");
}

TEST_F(Stock, TheCallersValidationAppliesToTheSeed) {
  writeSeed("v1.2.4");
  // The caller's validator refuses the seed; its message comes back unchanged and nothing is
  // installed.
  auto r = reconcileBundledStock(
      Context::Background(), core(), [](const fs::path&) -> Status { return Fail("tun check"); },
      false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tun check");
  EXPECT_FALSE(fs::exists(core()));
}

TEST_F(Stock, AFailureAfterTheJournalBringsBackThePreviousCore) {
  writeSeed("v1.2.4");
  recordedRuntime("version=v1.2.3");
  std::string old = Sha(core());
  AssetState state = LoadAssetState();
  AssetState before = state;
  SeedCatalog cat = LoadSeedCatalog();
  // state is a local copy. A refused save must put it back, which is compared against before
  // further down.
  StockPlan plan{.seedCore = seedCore(),
                 .runtimeCore = core(),
                 .manifest = cat.entries.at(std::string(CoreFileName())),
                 .state = &state,
                 .validate = validateCore,
                 .saveState = [](const AssetState&) -> Status { return Fail("disk full"); },
                 .force = false};
  // The new core is already in place when the save fails, so the previous core is rolled back from
  // the backup.
  auto r = ReconcileStock(Context::Background(), plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "замена отложена, прежнее ядро сохранено: disk full");
  EXPECT_EQ(Sha(core()), old);
  EXPECT_EQ(state, before) << "the record in memory is put back too";
  expectClean();

  // The installed file fails its check: the same rollback.
  plan.saveState = saveAssetState;
  // Only the installed path is refused; the seed at its own path still passes. The failure thus
  // comes from the check after installation.
  plan.validate = [&](const fs::path& p) -> Status {
    if (p == core()) return Fail("installed copy refused");
    return validateCore(p);
  };
  r = ReconcileStock(Context::Background(), plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "замена отложена, прежнее ядро сохранено: проверка установленного ядра не пройдена: "
            "installed copy refused");
  EXPECT_EQ(Sha(core()), old);
  expectClean();
}

TEST_F(Stock, WithoutStateOrSaverNothingHappens) {
  writeSeed("v1.2.4");
  AssetState state;
  // Either a null state or a null saver is refused with the same error before anything on disk is
  // touched.
  StockPlan plan{.seedCore = seedCore(),
                 .runtimeCore = core(),
                 .manifest = std::nullopt,
                 .state = nullptr,
                 .validate = validateCore,
                 .saveState = saveAssetState,
                 .force = false};
  EXPECT_EQ(ReconcileStock(Context::Background(), plan).error().Text(), "asset-state недоступен");
  plan.state = &state;
  plan.saveState = nullptr;
  EXPECT_EQ(ReconcileStock(Context::Background(), plan).error().Text(), "asset-state недоступен");
}

TEST_F(Stock, ACancelledCallChangesNothing) {
  writeSeed("v1.2.4");
  recordedRuntime("version=v1.2.3");
  std::string old = Sha(core());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is cancelled before the call, so the call fails and the recorded core and folder
  // stay as they were.
  cancel();
  auto r = reconcileBundledStock(ctx, core(), validateCore, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(Sha(core()), old);
  expectClean();
}

// Journals as a crash leaves them, each followed by a run whose seed is
// spoilt, so that only the recovery acts.
TEST_F(Stock, AnInterruptedTransactionIsRecoveredFromItsJournal) {
  // Each case is a folder as a crash would leave it: runtime file, backup, state record and
  // journal. For example, "renamed, not recorded" has the new core in place, the old one as backup
  // and the old hash recorded, so the recovery puts the old core back. In "completed" the new hash
  // is recorded, so the new core stays.
  struct Case {
    std::string name;
    bool hadOld;
    std::string runtime;  // "old", "new", "other", "" (absent)
    std::string backup;   // "old", "other", "" (absent)
    bool recorded;        // the new core is recorded in the state
    std::string error;    // of the recovery; empty: recovered
    std::string after;    // the runtime core afterwards
  } cases[] = {
      {"renamed, not recorded", true, "new", "old", false, "", "old"},
      {"backup taken, nothing renamed", true, "", "old", false, "", "old"},
      {"journal only", true, "old", "", false, "", "old"},
      {"completed", true, "new", "old", true, "", "new"},
      {"changed by someone else", true, "other", "old", false,
       "восстановление отложено: runtime изменён вне транзакции; восстановление отложено", "other"},
      {"backup lost", true, "", "", false,
       "восстановление отложено: резервная копия транзакции недоступна", ""},
      {"backup replaced", true, "new", "other", false,
       "восстановление отложено: резервная копия транзакции недоступна", "new"},
      {"first install renamed", false, "new", "", false, "", ""},
      {"first install journal only", false, "", "", false, "", ""},
      {"first install completed", false, "new", "", true, "", "new"},
      {"first install, unknown file", false, "other", "", false,
       "восстановление отложено: неизвестный runtime после прерывания", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app());
    fs::remove_all(bin());
    writeSeed("v1.2.4");
    // Reference cores live outside the runtime folder so that copies of them can be planted where
    // the crash would have left them.
    fs::path oldCore = data() / "old-core", otherCore = data() / "other-core";
    WriteFakeCore(oldCore, "version=v1.2.3");
    WriteFakeCore(otherCore, "version=v1.2.3 other");
    auto place = [&](const std::string& what, const fs::path& to) {
      if (what == "old") fs::copy_file(oldCore, to);
      if (what == "new") fs::copy_file(seedCore(), to);
      if (what == "other") fs::copy_file(otherCore, to);
    };
    fs::create_directories(bin());
    place(c.runtime, core());
    place(c.backup, detail::BackupPath(core()));
    AssetState st;
    // The record names the new core only when the transaction got as far as saving the state.
    st.copiedAssets[std::string(CoreFileName())] = {c.recorded ? Sha(seedCore()) : Sha(oldCore),
                                                    "seed"};
    ASSERT_TRUE(saveAssetState(st));
    // On a first install the journal's old hash is empty and hadOld is false.
    ASSERT_TRUE(
        detail::WriteJournal(core(), {c.hadOld ? Sha(oldCore) : "", Sha(seedCore()), c.hadOld}));
    setManifestField("size", 1);  // the run stops right after the recovery

    auto r = reconcile();
    ASSERT_FALSE(r);
    // A recovered folder reaches the seed check and fails there with the size error. A refused
    // recovery returns its own error and keeps the journal.
    if (c.error.empty()) {
      EXPECT_EQ(r.error().Text(), "неверный размер или тип seed: " + seedCore().string());
      expectClean();
    } else {
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_TRUE(fs::exists(detail::JournalPath(core()))) << "kept for a later recovery";
    }
    // An empty hash stands for an absent runtime core.
    std::string want = c.after == "old"     ? Sha(oldCore)
                       : c.after == "new"   ? Sha(seedCore())
                       : c.after == "other" ? Sha(otherCore)
                                            : "";
    EXPECT_EQ(fs::exists(core()) ? Sha(core()) : "", want);
  }
}

// The recovery needs the journal and the state, never the seed: a manifest
// that went missing or bad must not leave the core unstartable for ever.
TEST_F(Stock, AnInterruptedReplacementIsRecoveredWhateverBecameOfTheManifest) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
  } cases[] = {
      {"missing", [&] { fs::remove(SeedManifestPath()); }},
      {"not JSON", [&] { WriteText(SeedManifestPath(), "{\"assets\": ["); }},
      {"no core entry", [&] { WriteText(SeedManifestPath(), R"({"assets": []})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app());
    fs::remove_all(bin());
    writeSeed("v1.2.4");
    recordedRuntime("version=v1.2.3");
    const std::string previous = Sha(core());
    // Killed after the new core was renamed into place, before it was recorded.
    fs::rename(core(), detail::BackupPath(core()));
    fs::copy_file(seedCore(), core());
    ASSERT_TRUE(detail::WriteJournal(core(), {previous, Sha(seedCore()), true}));
    c.spoil();

    auto r = reconcile();
    ASSERT_FALSE(r);
    // The manifest error comes after the recovery has already restored the previous core.
    EXPECT_EQ(r.error().Text(), "manifest встроенного ядра недоступен");
    EXPECT_EQ(Sha(core()), previous) << "the previous core is back";
    expectClean();
  }
}

TEST_F(Stock, ADamagedJournalOrALoneBackupStopsTheTransaction) {
  writeSeed("v1.2.4");
  recordedRuntime("version=v1.2.3");
  // The journal is cut off mid-JSON, so it cannot be parsed.
  WriteText(detail::JournalPath(core()), "{\"oldHash\":");
  auto r = reconcile();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("повреждён журнал: ")) << r.error().Text();
  fs::remove(detail::JournalPath(core()));
  // A backup with no journal cannot be tied to a transaction, so the run stops rather than
  // guessing.
  WriteText(detail::BackupPath(core()), "left over");
  r = reconcile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "найдена резервная копия без журнала; нужна ручная проверка");
}

TEST_F(Stock, StagedCopiesACrashLeftBehindAreRemoved) {
  writeSeed("v1.2.4");
  recordedRuntime("version=v1.2.4");
  // The name is the stage prefix, sixteen hex digits and the tail of CoreFileName after its first
  // five characters.
  std::string stale = ".seed-stage-0123456789abcdef" + std::string(CoreFileName()).substr(5);
  WriteText(bin() / stale, "half a core");
  auto r = reconcile();
  // Although the core is already current and nothing changes, the stale staged copy is still
  // removed.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  EXPECT_FALSE(fs::exists(bin() / stale));
}

TEST_F(Stock, TheStockCoreBesideTheSmartCoreInheritsTheSeedRecord) {
  writeSeed("v1.2.4");
  fs::path stock = bin() / std::string(StockCoreFileName());
  // The stock core was copied from a seed-installed live core before the
  // smart core took its place.
  recordedRuntime("version=v1.2.3");
  // The stock core starts as a byte copy of the recorded live core, and the live core is then
  // overwritten.
  fs::copy_file(core(), stock);
  WriteFakeCore(core(), "version=v1.2.3 smart");
  // The stock core's hash matches the record kept under CoreFileName. It is therefore treated as a
  // seed copy, replaced, and recorded under its own name.
  auto r = reconcileBundledStock(Context::Background(), stock, validateCore, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(Sha(stock), Sha(seedCore()));
  EXPECT_EQ(LoadAssetState().copiedAssets[std::string(StockCoreFileName())].sha256,
            Sha(seedCore()));
  // A stock core that is not that copy is the user's.
  fs::remove(stock);
  // Removing the state file clears the record the stock core inherited. recordedRuntime then
  // records only the new live core.
  fs::remove(AssetStatePath());
  recordedRuntime("version=v1.2.3");
  // These stock bytes match no record, so the stock core counts as the user's and is kept.
  WriteFakeCore(stock, "version=v1.2.3 elsewhere");
  r = reconcileBundledStock(Context::Background(), stock, validateCore, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Неизвестное или пользовательское ядро сохранено");
}

}  // namespace
}  // namespace tev::runtimeassets::test
