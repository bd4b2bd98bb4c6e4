/*
 * Tests the one-time migration of user data from a legacy folder into the data folder: which files
 * move, how the copies are verified, the ".migration.json" record and the ".migration_error.json"
 * failure record, backups of existing data, the ".migration.lock" file, and refusals when the two
 * paths name one folder or one lies inside the other. The Migration fixture builds app, legacy and
 * data folders under a TempDir, marks the app as installed and registers the folders with SetDirs
 * before each test; tests that need other folders call SetDirs again. The detail:: helpers for
 * copying, verifying, skipping and finding meaningful data are also called directly. On POSIX a
 * helper child is killed in the middle of a copy to check that a second run recovers.
 */
#include "core/utils/migration.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/logger/logger.h"
#include "core/sys/process.h"
#include "core/utils/paths.h"
#include "support/process.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tev {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::TempDir;
using test::WriteText;

// What a user of an older version has in the roaming folder: the files that
// move, and the ones that never do.
const std::map<std::string, std::string> kMigrated = {
    {"Settings/user_behavior.json", R"({"activeMode":"global"})"},
    {"Settings/user_dns.json", R"({"enable":true})"},
    {"Settings/notes.txt", ""},  // empty files are copied too
    {"Subscriptions/1700000000000.yaml", "proxies: []\n"},
    {"Subscriptions/origin/1700000000000.yaml", "proxies: [] # original\n"},
    {"profiles/index.json", R"([{"id":"1700000000000"}])"},
    {"config.yaml", "mixed-port: 7890\n"},
    {"theme_setting.txt", "light"},
    {"cardbg_main.png", "png"},
};
// Each entry is written with content "x" and must never reach the data folder: files inside logs
// or core/bin, files with extensions the skip rule drops, and a logs folder deeper in the tree.
const std::vector<std::string> kNeverMigrated = {
    "logs/app.log",
    "core/bin/clash.exe",
    "core/bin/geoip.metadb",
    "Settings/x.tmp",
    "clash.exe.old",
    "update.zip",
    "cache.db",
    "geo.metadb",
    "dl.tmp.meta.json",
    "other.lock",
    "Subscriptions/logs/trace.txt",
};

// Fixture that gives every test fresh app, legacy and data folders under its own TempDir root.
class Migration : public ::testing::Test {
 protected:
  // The ".installed" marker is what lets an unforced migration run, as
  // OnlyInstalledCopiesMigrateUnlessForced shows; SetDirs takes app, data, legacy in that order.
  void SetUp() override {
    fs::create_directories(app());
    WriteText(app() / ".installed", "");
    SetDirs(Dirs{app(), data(), legacy(), false});
  }
  // These only derive paths from root_; the legacy and data folders are created by the tests or by
  // the migration.
  fs::path app() const { return root_ / "Program Files" / "Tevrolan"; }
  fs::path legacy() const { return root_ / "Roaming" / "Norvikan"; }
  fs::path data() const { return root_ / "Local" / "Norvikan"; }

  // Fills the legacy folder with both lists, so every test can check what moved and what stayed.
  void populateLegacy() {
    for (const auto& [rel, text] : kMigrated) WriteText(legacy() / rel, text);
    for (const auto& rel : kNeverMigrated) WriteText(legacy() / rel, "x");
  }
  // Checks that every migrated file is still in the legacy folder with its exact content; used
  // after runs that must neither migrate nor delete.
  void expectLegacyIntact() const {
    for (const auto& [rel, text] : kMigrated) {
      ASSERT_TRUE(fs::exists(legacy() / rel)) << "legacy lost " << rel;
      EXPECT_EQ(ReadText(legacy() / rel), text) << rel;
    }
  }
  // Checks that the data folder holds each kMigrated file byte for byte and none of
  // kNeverMigrated.
  void expectMigratedData() const {
    for (const auto& [rel, text] : kMigrated) {
      ASSERT_TRUE(fs::exists(data() / rel)) << "missing " << rel;
      EXPECT_EQ(ReadText(data() / rel), text) << rel;
    }
    for (const auto& rel : kNeverMigrated) EXPECT_FALSE(fs::exists(data() / rel)) << rel;
  }
  // Parses a record from the data folder into an ordered_json, which keeps the key order so tests
  // can compare it.
  nlohmann::ordered_json record(const char* name) const {
    return nlohmann::ordered_json::parse(ReadText(data() / name));
  }

  TempDir root_;
};

TEST_F(Migration, CopiesVerifiesRecordsAndRemovesTheLegacyFolder) {
  populateLegacy();
  // Taken before the run, so migratedAt, in seconds since the epoch, can be no earlier than this.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(MigrateLegacyAppDataToInstallData(false));

  expectMigratedData();
  // The logs folder is created empty even though none of its files move.
  EXPECT_TRUE(fs::is_directory(data() / "logs")) << "the logs folder itself is created";
  EXPECT_TRUE(fs::is_empty(data() / "logs"));
  // After a verified copy, the legacy folder is deleted.
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_FALSE(fs::exists(data() / ".migration.lock"));
  EXPECT_FALSE(fs::exists(data() / ".migration_error.json"));

  auto meta = record(".migration.json");
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  // The keys of the record appear in this fixed order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "from", "to", "migratedAt", "sourceDeleted"}));
  EXPECT_EQ(meta["version"], 1);
  EXPECT_EQ(meta["from"], PathToUtf8(legacy()));
  EXPECT_EQ(meta["to"], PathToUtf8(data()));
  EXPECT_EQ(meta["sourceDeleted"], true);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(meta["migratedAt"].get<std::int64_t>(), secs);
  // The file must equal the record dumped with an indent of 2, byte for byte.
  EXPECT_EQ(ReadText(data() / ".migration.json"), meta.dump(2));
#ifndef _WIN32
  EXPECT_EQ(fs::status(data() / ".migration.json").permissions() & fs::perms::mask,
            static_cast<fs::perms>(0644));
#endif
}

#ifndef _WIN32
// Read-only legacy folders neither make existing data folders read-only
// nor give new ones a mode their owner cannot write into.
TEST_F(Migration, FolderModesOfTheLegacyTreeDoNotLockTheDataFolder) {
  populateLegacy();
  // An existing Settings folder in the data tree, with mode 0755.
  fs::create_directories(data() / "Settings");
  fs::permissions(data() / "Settings", static_cast<fs::perms>(0755));
  // The legacy Settings and Subscriptions/origin folders get 0555, so nobody can write into them.
  for (const char* rel : {"Settings", "Subscriptions/origin"}) {
    fs::permissions(legacy() / rel, static_cast<fs::perms>(0555));
  }
  // The result is asserted only after the modes are restored, so a failed assertion cannot leave
  // read-only folders behind that would block removing their contents.
  Status st = MigrateLegacyAppDataToInstallData(false);
  for (const char* rel : {"Settings", "Subscriptions/origin"}) {
    std::error_code ec;  // the legacy tree may be gone by now
    fs::permissions(legacy() / rel, static_cast<fs::perms>(0755), ec);
  }
  ASSERT_TRUE(st) << st.error().Text();
  expectMigratedData();
  auto mode = [&](const char* rel) {
    return fs::status(data() / rel).permissions() & fs::perms::mask;
  };
  // Neither the existing Settings nor the newly created Subscriptions/origin takes the 0555 mode
  // of its source.
  EXPECT_EQ(mode("Settings"), static_cast<fs::perms>(0755));
  EXPECT_EQ(mode("Subscriptions/origin"), static_cast<fs::perms>(0755));
}
#endif

TEST_F(Migration, OnlyInstalledCopiesMigrateUnlessForced) {
  populateLegacy();
  // Without the marker, the app does not count as installed.
  fs::remove(app() / ".installed");
  // The unforced run succeeds but moves and records nothing.
  ASSERT_TRUE(MigrateLegacyAppDataToInstallData(false));
  expectLegacyIntact();
  EXPECT_FALSE(fs::exists(data() / ".migration.json"));

  // Forcing migrates even though the app is not installed.
  ASSERT_TRUE(MigrateLegacyAppDataToInstallData(true));
  expectMigratedData();
  EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(Migration, NothingMeaningfulNothingMigrated) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"empty_folder", {}},
      {"empty_files", {{"config.yaml", ""}, {"Settings/user_behavior.json", ""}}},
      {"only_skipped",
       {{"logs/a.log", "x"},
        {"Settings/a.tmp", "x"},
        {"Settings/b.old", "x"},
        {"Subscriptions/c.zip", "x"},
        {"profiles/d.db", "x"},
        {"Settings/e.metadb", "x"},
        {"Settings/f.meta.json", "x"},
        {"Settings/g.lock", "x"},
        {"Settings/logs/h.json", "x"},
        {"Settings/_migration_backup/i.json", "x"}}},
      {"outside_the_looked_at_folders", {{"gallery/a.png", "x"}, {"offline_nodes.json", "{}"}}},
  };
  // Each case is a legacy folder with nothing that counts: empty, only empty files, only files the
  // skip rule drops, or files outside the folders looked at. Even when forced, the run succeeds,
  // writes no record and deletes nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The legacy folder is rebuilt for each case, so files of one case cannot leak into the next.
    fs::remove_all(legacy());
    fs::create_directories(legacy());
    for (const auto& [rel, text] : c.files) WriteText(legacy() / rel, text);
    ASSERT_TRUE(MigrateLegacyAppDataToInstallData(true));
    EXPECT_TRUE(fs::exists(legacy()));
    EXPECT_FALSE(fs::exists(data() / ".migration.json"));
    for (const auto& [rel, text] : c.files) EXPECT_TRUE(fs::exists(legacy() / rel));
  }
}

TEST_F(Migration, SameFolderInAnotherCaseIsNotMigrated) {
  populateLegacy();
  // The data path names the legacy folder in another letter case with a trailing "." step; the
  // forced run still succeeds and every legacy file stays as it was.
  SetDirs(Dirs{app(), legacy().parent_path() / "norvikan" / ".", legacy(), false});
  ASSERT_TRUE(MigrateLegacyAppDataToInstallData(true));
  expectLegacyIntact();
}

// Another spelling of the legacy folder must never count as a second folder:
// the copy would empty every file onto itself and the clean-up would delete
// the data folder.
TEST_F(Migration, TheLegacyFolderUnderAnotherNameIsNotMigrated) {
  struct Case {
    std::string name;
    fs::path legacy;
    fs::path data;  // names the same folder as `legacy`
  };
  const fs::path cyrillic = root_ / PathFromUtf8("Пользователь") / "Norvikan";
  // Three spellings of one folder: a path relative to the current folder, Cyrillic and Latin
  // letters in another case, and ".." and "." steps.
  std::vector<Case> cases = {
      {"relative", legacy(), fs::relative(legacy(), fs::current_path())},
      {"cyrillic_case", cyrillic, root_ / PathFromUtf8("ПОЛЬЗОВАТЕЛЬ") / "nORVIKAN"},
      {"dot_steps", legacy(), legacy() / ".." / ".." / "Roaming" / "." / "Norvikan"},
  };
#ifndef _WIN32
  // On POSIX a directory symlink adds a fourth spelling.
  fs::create_directories(legacy());
  fs::create_directory_symlink(legacy(), root_ / "link");
  cases.push_back({"symlink", legacy(), root_ / "link"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.data.empty()) continue;  // no relative path leads there (another drive)
    // Writes the files under that case's own legacy path, which may differ from the fixture's.
    for (const auto& [rel, text] : kMigrated) WriteText(c.legacy / rel, text);
    SetDirs(Dirs{app(), c.data, c.legacy, false});
    ASSERT_TRUE(MigrateLegacyAppDataToInstallData(true));
    for (const auto& [rel, text] : kMigrated) {
      ASSERT_TRUE(fs::exists(c.legacy / rel)) << "legacy lost " << rel;
      EXPECT_EQ(ReadText(c.legacy / rel), text) << rel;
    }
    // No record is written into the folder that would be both source and destination.
    EXPECT_FALSE(fs::exists(c.legacy / ".migration.json"));
  }
}

TEST_F(Migration, FoldersNestedUnderAnotherNameAreRefused) {
  struct Case {
    std::string name;
    fs::path legacy;
    fs::path data;
  };
  const fs::path cyrillic = root_ / PathFromUtf8("Пользователь") / "Norvikan";
  // Cases where, under another spelling, the data folder lies inside the legacy folder or the
  // legacy folder inside the data folder.
  std::vector<Case> cases = {
      {"cyrillic_case_data_inside", cyrillic,
       root_ / PathFromUtf8("ПОЛЬЗОВАТЕЛЬ") / "Norvikan" / "data"},
      {"cyrillic_case_legacy_inside", cyrillic / "old", root_ / PathFromUtf8("пользователь")},
      {"relative_data_inside", legacy(), fs::relative(legacy() / "data", fs::current_path())},
  };
#ifndef _WIN32
  fs::create_directories(legacy());
  fs::create_directory_symlink(legacy(), root_ / "link");
  cases.push_back({"symlink_data_inside", legacy(), root_ / "link" / "data"});
  // data-link points at real-data, so data-link/old lies inside real-data although the paths do
  // not show it.
  fs::create_directories(root_ / "real-data");
  fs::create_directory_symlink(root_ / "real-data", root_ / "data-link");
  cases.push_back({"symlink_legacy_inside", root_ / "data-link" / "old", root_ / "real-data"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.data.empty()) continue;
    for (const auto& [rel, text] : kMigrated) WriteText(c.legacy / rel, text);
    SetDirs(Dirs{app(), c.data, c.legacy, false});
    auto s = MigrateLegacyAppDataToInstallData(true);
    ASSERT_FALSE(s);
    // Each case must fail with the nesting refusal, leaving the legacy files untouched and writing
    // no record.
    EXPECT_NE(s.error().Text().find("вложены"), std::string::npos) << s.error().Text();
    for (const auto& [rel, text] : kMigrated) EXPECT_EQ(ReadText(c.legacy / rel), text) << rel;
    EXPECT_FALSE(fs::exists(c.legacy / ".migration.json"));
  }
}

// A file of the destination that is the source itself (a hard link) is
// refused rather than opened for writing, which would empty both.
TEST(MigrationCopy, NeverCopiesAFileOntoItself) {
  TempDir root;
  WriteText(root / "src" / "Settings" / "a.json", "keep me");
  fs::create_directories(root / "dst" / "Settings");
  std::error_code ec;
  // Makes dst/Settings/a.json a second name for the source file.
  fs::create_hard_link(root / "src" / "Settings" / "a.json", root / "dst" / "Settings" / "a.json",
                       ec);
  // The test is skipped where the file system cannot make hard links.
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  // The copy fails with the file-onto-itself prefix, and the source keeps "keep me".
  auto s = detail::CopyMigrationTree(root / "src", root / "dst");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("файл копируется сам в себя: ")) << s.error().Text();
  EXPECT_EQ(ReadText(root / "src" / "Settings" / "a.json"), "keep me");

  // A destination inside the source tree is refused with the folder-onto-itself message.
  auto self = detail::CopyMigrationTree(root / "src", root / "src" / "Settings");
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().Text().starts_with("каталог копируется сам в себя: "))
      << self.error().Text();
}

TEST_F(Migration, NestedFoldersAreRefusedWithoutTouchingData) {
  populateLegacy();
  // The data folder would lie inside the legacy folder.
  SetDirs(Dirs{app(), legacy() / "data", legacy(), false});
  auto s = MigrateLegacyAppDataToInstallData(true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("вложены"), std::string::npos) << s.error().Text();
  expectLegacyIntact();
  // The refusal happens before anything is created, so legacy/data does not exist.
  EXPECT_FALSE(fs::exists(legacy() / "data"));
}

TEST_F(Migration, RecordedMigrationOnlyRetriesTheRemoval) {
  populateLegacy();
  // A data file that a new copy would overwrite, used to show that nothing is copied again.
  WriteText(data() / "Settings" / "user_behavior.json", "newer");
  // A record of a finished copy whose deletion of the legacy folder failed.
  nlohmann::ordered_json meta{{"version", 1},
                              {"from", PathToUtf8(legacy())},
                              {"to", PathToUtf8(data())},
                              {"migratedAt", 1700000000},
                              {"sourceDeleted", false},
                              {"deleteError", "busy"}};
  WriteText(data() / ".migration.json", meta.dump(2));

  // With this record present, the run only removes the legacy folder: the data file keeps "newer"
  // and config.yaml is not copied.
  ASSERT_TRUE(MigrateLegacyAppDataToInstallData(false));
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(ReadText(data() / "Settings" / "user_behavior.json"), "newer")
      << "nothing copied again";
  EXPECT_FALSE(fs::exists(data() / "config.yaml"));
  // The record is rewritten: sourceDeleted becomes true and deleteError is dropped, while
  // migratedAt and from keep their recorded values.
  auto after = record(".migration.json");
  EXPECT_EQ(after["sourceDeleted"], true);
  EXPECT_FALSE(after.contains("deleteError"));
  EXPECT_EQ(after["migratedAt"], 1700000000);
  EXPECT_EQ(after["from"], PathToUtf8(legacy()));
}

TEST_F(Migration, ExistingDataIsBackedUpNextToTheDataFolderFirst) {
  populateLegacy();
  WriteText(data() / "Settings" / "user_behavior.json", "mine");
  WriteText(data() / "Subscriptions" / "local.yaml", "mine too");
  WriteText(data() / "logs" / "x.log", "log");
  ASSERT_TRUE(MigrateLegacyAppDataToInstallData(false));

  // Backups go to a sibling of the data folder named after it plus "_data_migration_backup", with
  // one subfolder per run.
  fs::path backups = data().parent_path() / "Norvikan_data_migration_backup";
  ASSERT_TRUE(fs::is_directory(backups));
  std::vector<fs::path> stamps;
  for (const auto& e : fs::directory_iterator(backups)) stamps.push_back(e.path());
  ASSERT_EQ(stamps.size(), 1u);
  // The subfolder name is a stamp of 8 digits and 6 digits joined by "_".
  EXPECT_TRUE(std::regex_match(stamps[0].filename().string(), std::regex(R"(\d{8}_\d{6})")));
  EXPECT_EQ(ReadText(stamps[0] / "Settings" / "user_behavior.json"), "mine");
  EXPECT_EQ(ReadText(stamps[0] / "Subscriptions" / "local.yaml"), "mine too");
  // Files under logs are left out of the backup too.
  EXPECT_FALSE(fs::exists(stamps[0] / "logs" / "x.log"));
  // The legacy copy wins where both have a file; the rest of ours stays.
  EXPECT_EQ(ReadText(data() / "Settings" / "user_behavior.json"),
            kMigrated.at("Settings/user_behavior.json"));
  // A data file with no legacy counterpart keeps its content.
  EXPECT_EQ(ReadText(data() / "Subscriptions" / "local.yaml"), "mine too");
}

TEST_F(Migration, FailedBackupLeavesEverythingAndRecordsTheError) {
  populateLegacy();
  WriteText(data() / "Settings" / "user_behavior.json", "mine");
  // A plain file where the backups folder should go makes creating the backup fail.
  WriteText(data().parent_path() / "Norvikan_data_migration_backup", "a file, not a folder");
  auto s = MigrateLegacyAppDataToInstallData(false);
  ASSERT_FALSE(s);
  const std::string prefix = "не удалось создать резервную копию целевого каталога данных: ";
  EXPECT_TRUE(s.error().Text().starts_with(prefix)) << s.error().Text();

  // Nothing moves: the legacy files and the data file stay, the lock is released and no record is
  // written.
  expectLegacyIntact();
  EXPECT_EQ(ReadText(data() / "Settings" / "user_behavior.json"), "mine");
  EXPECT_FALSE(fs::exists(data() / ".migration.lock"));
  EXPECT_FALSE(fs::exists(data() / ".migration.json"));
  // The failure record repeats the error text, both folders, a recoverable flag and a positive
  // timestamp.
  auto err = record(".migration_error.json");
  EXPECT_EQ(err["error"], s.error().Text());
  EXPECT_EQ(err["from"], PathToUtf8(legacy()));
  EXPECT_EQ(err["to"], PathToUtf8(data()));
  EXPECT_EQ(err["recoverable"], true);
  EXPECT_GT(err["at"].get<std::int64_t>(), 0);
}

TEST_F(Migration, FailedCopyLeavesTheLegacyFolderAndASecondRunRecovers) {
  populateLegacy();
  // A folder where a legacy file must go makes the copy fail part-way.
  fs::create_directories(data() / "profiles" / "index.json");
  auto s = MigrateLegacyAppDataToInstallData(false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("не удалось скопировать данные из старого AppData: "))
      << s.error().Text();
  // A failed copy leaves the legacy folder whole, releases the lock and records the returned error
  // text.
  expectLegacyIntact();
  EXPECT_FALSE(fs::exists(data() / ".migration.lock"));
  EXPECT_EQ(record(".migration_error.json")["error"], s.error().Text());

  // Once the blocking folder is removed, a second run migrates everything.
  fs::remove(data() / "profiles" / "index.json");
  ASSERT_TRUE(MigrateLegacyAppDataToInstallData(false));
  expectMigratedData();
  EXPECT_FALSE(fs::exists(data() / ".migration_error.json")) << "a success clears the old failure";
}

TEST(MigrationVerify, EveryFileMustArriveWhole) {
  TempDir root;
  WriteText(root / "src" / "Settings" / "a.json", "12345");
  // skip.tmp and logs/x.log are missing from dst without being reported, because the skip rule
  // drops them.
  WriteText(root / "src" / "Settings" / "skip.tmp", "x");
  WriteText(root / "src" / "logs" / "x.log", "x");
  fs::create_directories(root / "dst" / "Settings");
  // The missing file is reported by its path relative to the tree, written with the platform's
  // separator.
  auto missing = detail::VerifyMigrationTree(root / "src", root / "dst");
  ASSERT_FALSE(missing);
  const std::string rel = PathToUtf8(fs::path("Settings") / "a.json");
  EXPECT_EQ(missing.error().Text(), "отсутствует файл: " + rel);

  // 4 bytes against 5 is reported as a size mismatch.
  WriteText(root / "dst" / "Settings" / "a.json", "1234");
  auto shorter = detail::VerifyMigrationTree(root / "src", root / "dst");
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().Text(), "размер файла не совпадает: " + rel);

  // Same size but different bytes is a content mismatch, so the check looks past the size.
  WriteText(root / "dst" / "Settings" / "a.json", "54321");
  auto changed = detail::VerifyMigrationTree(root / "src", root / "dst");
  ASSERT_FALSE(changed) << "the same size is not the same file";
  EXPECT_EQ(changed.error().Text(), "содержимое файла не совпадает: " + rel);

  WriteText(root / "dst" / "Settings" / "a.json", "12345");
  EXPECT_TRUE(detail::VerifyMigrationTree(root / "src", root / "dst"));
}

TEST(MigrationSkipRule, PathsBelowTheTree) {
  struct Case {
    const char* rel;
    bool skip;
  } cases[] = {
      {"logs", false},
      {"logs/a.log", true},
      {"LOGS/A.LOG", true},
      {"Settings/logs/x", true},
      {"core", false},
      {"core/bin", false},
      {"core/bin/clash.exe", true},
      {"Core/Bin/x", true},
      {"core/binary/x", false},
      {"_migration_backup/x", true},
      {"a.tmp", true},
      {"a.TMP", true},
      {"a.old", true},
      {"a.zip", true},
      {"a.db", true},
      {"a.metadb", true},
      {"a.tmp.meta.json", true},
      {"a.lock", true},
      {"a.json", false},
      {"mylogs/a", false},
      {"Subscriptions/1.yaml", false},
  };
  // The rule works on paths inside the tree: a file below a logs folder at any depth or in any
  // case is skipped, the logs folder itself is not; the same holds for core/bin; anything under
  // _migration_backup and the listed extensions, ".tmp" in either case, are skipped too. Names
  // that only contain those words, like mylogs or core/binary, are kept.
  for (const auto& c : cases) EXPECT_EQ(detail::ShouldSkipMigrationFile(c.rel), c.skip) << c.rel;
}

TEST_F(Migration, FoldersAboveTheTreeDoNotCountForTheSkipRule) {
  // The rule is about what lies inside the migrated tree: a user whose
  // profile folder sits below a folder named "logs" still migrates.
  fs::path underLogs = root_ / "logs" / "Roaming" / "Norvikan";
  for (const auto& [rel, text] : kMigrated) WriteText(underLogs / rel, text);
  SetDirs(Dirs{app(), data(), underLogs, false});
  ASSERT_TRUE(MigrateLegacyAppDataToInstallData(false));
  for (const auto& [rel, text] : kMigrated) EXPECT_EQ(ReadText(data() / rel), text) << rel;
}

TEST(MigrationMeaningfulData, WhatCounts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool want;
  } cases[] = {
      {"config", {{"config.yaml", "x"}}, true},
      {"desired_state", {{"desired_state.json", "{}"}}, true},
      {"theme", {{"theme_setting.txt", "dark"}}, true},
      {"record", {{".migration.json", "{}"}}, true},
      {"settings_file", {{"Settings/user_tun.json", "{}"}}, true},
      {"deep_subscription", {{"Subscriptions/origin/a/b.yaml", "x"}}, true},
      {"profiles_index", {{"profiles/index.json", "[]"}}, true},
      {"empty_top_files", {{"config.yaml", ""}, {"theme_setting.txt", ""}}, false},
      {"other_top_files", {{"offline_nodes.json", "{}"}, {"gallery/a.png", "x"}}, false},
      {"skipped_below", {{"Settings/a.tmp", "x"}, {"Subscriptions/logs/a", "x"}}, false},
      {"folder_named_config", {{"config.yaml/inner", "x"}}, false},
  };
  // Counted: a non-empty config.yaml, desired_state.json, theme_setting.txt or .migration.json at
  // the top, or a non-skipped file under Settings, Subscriptions at any depth or profiles. Empty
  // files, other top-level files, skipped files and a folder bearing a known file's name do not
  // count.
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [rel, text] : c.files) WriteText(dir / rel, text);
    EXPECT_EQ(detail::HasMeaningfulData(dir.path()), c.want) << c.name;
  }
  // An empty path has no meaningful data.
  EXPECT_FALSE(detail::HasMeaningfulData(""));
}

// ---- the lock ------------------------------------------------------------

TEST_F(Migration, LockOfALiveProcessStopsASecondMigration) {
  populateLegacy();
  fs::create_directories(data());
  // A lock holding the pid of this test process, which is certainly alive.
  WriteText(data() / ".migration.lock", std::to_string(sys::CurrentProcessId()) + "\n");
  auto s = MigrateLegacyAppDataToInstallData(false);
  ASSERT_FALSE(s);
  // A live lock stops the run with the busy-lock prefix.
  EXPECT_TRUE(s.error().Text().starts_with("миграция данных уже выполняется или lock-файл занят: "))
      << s.error().Text();
  expectLegacyIntact();
  EXPECT_TRUE(fs::exists(data() / ".migration.lock")) << "someone else's lock stays";
  // The lock is left to its owner, and no failure record is written for a busy lock.
  EXPECT_FALSE(fs::exists(data() / ".migration_error.json"));
}

TEST_F(Migration, StaleLocksAreTakenOver) {
  struct Case {
    const char* name;
    std::string content;
    std::chrono::seconds age;
  };
  // The pid is alive, but a lock 700 seconds old is treated as stale.
  std::vector<Case> cases = {
      {"older_than_ten_minutes", std::to_string(sys::CurrentProcessId()) + "\n",
       std::chrono::seconds(700)},
  };
#ifndef _WIN32
  // /bin/true exits at once; after Wait its pid names a process that has ended, so a fresh lock
  // with that pid is also stale.
  auto ended = test::ChildProcess::Start({"/bin/true"});
  ASSERT_TRUE(ended) << ended.error().Text();
  ASSERT_TRUE((*ended)->Wait(std::chrono::seconds(10)));
  cases.push_back(
      {"ended_process", std::to_string((*ended)->Pid()) + "\n", std::chrono::seconds(0)});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    populateLegacy();
    WriteText(data() / ".migration.lock", c.content);
    // Back-dates the lock's modification time by the case's age.
    fs::last_write_time(data() / ".migration.lock", fs::file_time_type::clock::now() - c.age);
    // Each stale lock is taken over: the migration completes and the lock is removed.
    ASSERT_TRUE(MigrateLegacyAppDataToInstallData(false));
    expectMigratedData();
    EXPECT_FALSE(fs::exists(data() / ".migration.lock"));
  }
}

TEST_F(Migration, LockWithUnreadableContentCountsOnlyByAge) {
  populateLegacy();
  WriteText(data() / ".migration.lock", "");  // being written by its owner right now
  // The empty lock gives no pid to check and is young, so it blocks the run and the legacy folder
  // stays.
  EXPECT_FALSE(MigrateLegacyAppDataToInstallData(false));
  expectLegacyIntact();
}

#ifndef _WIN32
// ---- failures of the real world --------------------------------------------

TEST_F(Migration, UndeletableLegacyFolderIsMovedAside) {
  populateLegacy();
  fs::path stuck = legacy() / "Subscriptions" / "locked.yaml";
  WriteText(stuck, "in use");
  bool undeletable = false;
  // Root is not stopped by permissions, so there the file is made immutable; otherwise its parent
  // folder loses write permission, so the file cannot be unlinked.
  if (::geteuid() == 0) {
    undeletable = test::SetImmutable(stuck, true);
  } else {
    fs::permissions(stuck.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    undeletable = true;
  }
  if (!undeletable) GTEST_SKIP() << "this file system cannot make a file undeletable";
  // The path the legacy folder is moved to when it cannot be deleted.
  fs::path aside = legacy();
  aside += ".migrated_delete_me";
  // Restore undoes both measures on the moved path when the test ends, so the tree can be removed
  // afterwards.
  struct Restore {
    fs::path file;
    ~Restore() {
      test::SetImmutable(file, false);
      std::error_code ec;
      fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
    }
  } restore{aside / "Subscriptions" / "locked.yaml"};

  // Clears the log buffer so its last entry comes from this run.
  logger::Buffer().Clear();
  ASSERT_TRUE(MigrateLegacyAppDataToInstallData(false));
  expectMigratedData();
  // The undeletable file was still copied; only the deletion failed.
  EXPECT_EQ(ReadText(data() / "Subscriptions" / "locked.yaml"), "in use");
  // The legacy path is gone because the folder was moved aside.
  EXPECT_FALSE(fs::exists(legacy()));
  ASSERT_TRUE(fs::exists(aside / "Subscriptions" / "locked.yaml"));
  auto meta = record(".migration.json");
  // The record reports that the source was not deleted and holds a non-empty deleteError.
  EXPECT_EQ(meta["sourceDeleted"], false);
  ASSERT_TRUE(meta.contains("deleteError"));
  EXPECT_FALSE(meta["deleteError"].get<std::string>().empty());
  auto logs = logger::Buffer().GetAll();
  ASSERT_FALSE(logs.empty());
  // The last log entry is a warning that names the legacy folder.
  EXPECT_EQ(logs.back().type, "warn");
  EXPECT_TRUE(logs.back().payload.starts_with(
      "не удалось удалить старый каталог AppData, удалите вручную: " + PathToUtf8(legacy()) +
      ", err="))
      << logs.back().payload;
}

TEST_F(Migration, KilledPartWayLeavesLegacyDataAndARerunCompletes) {
  populateLegacy();
  // The destination of this large file is a pipe that is opened but never
  // read: the child copies the files before it, then blocks in the middle of
  // this one, and is killed there.
  const std::string big(1 << 20, 'y');
  WriteText(legacy() / "Subscriptions" / "big.yaml", big);
  fs::path fifo = data() / "Subscriptions" / "big.yaml";
  fs::create_directories(fifo.parent_path());
  // A FIFO takes the place of big.yaml's destination.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto child = test::ChildProcess::Start(
      {TEV_MIGRATION_CHILD, app().string(), legacy().string(), data().string(), "0"});
  ASSERT_TRUE(child) << child.error().Text();
  // Opening a FIFO for reading blocks until a writer opens it, so once this returns the child is
  // inside the copy of big.yaml.
  int rd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // returns once the child writes into it
  ASSERT_GE(rd, 0);
  (*child)->Kill();
  std::optional<int> code = (*child)->Wait(std::chrono::seconds(10));
  ::close(rd);
  // 128 + SIGKILL is the exit code expected for a child killed by that signal.
  ASSERT_EQ(code, 128 + SIGKILL) << "the child was to be killed in the middle of the copy";

  expectLegacyIntact();
  EXPECT_EQ(ReadText(legacy() / "Subscriptions" / "big.yaml"), big);
  // These two checks depend on the copy visiting the 1700000000000.yaml subscription before
  // big.yaml and config.yaml after it.
  EXPECT_TRUE(fs::exists(data() / "Subscriptions" / "1700000000000.yaml"))
      << "copied before the kill";
  EXPECT_FALSE(fs::exists(data() / "config.yaml")) << "not yet copied at the kill";
  EXPECT_FALSE(fs::exists(data() / ".migration.json"));
  // The killed child leaves its lock; the rerun takes it over because that pid has ended.
  ASSERT_TRUE(fs::exists(data() / ".migration.lock")) << "the killed child's lock";

  // Removing the FIFO lets the rerun write a regular file in its place.
  fs::remove(fifo);
  // Runs the same child to the end, with the environment given exactly and no extra variables.
  test::ChildRun again = test::RunToEnd(
      {.argv = {TEV_MIGRATION_CHILD, app().string(), legacy().string(), data().string(), "0"},
       .env = {},
       .cwd = {}},
      test::ChildProcess::Env::Exact);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  expectMigratedData();
  EXPECT_EQ(ReadText(data() / "Subscriptions" / "big.yaml"), big);
  EXPECT_FALSE(fs::exists(legacy()));
  // The rerun copies everything, including the whole big file, and deletes the legacy folder.
  EXPECT_EQ(record(".migration.json")["sourceDeleted"], true);
}

#endif  // _WIN32

}  // namespace
}  // namespace tev
