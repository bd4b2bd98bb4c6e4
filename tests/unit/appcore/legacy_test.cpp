/*
 * Tests the start-up housekeeping of the data folder: old settings files at its root moved into
 * Settings under user_ names, and leftover temporary, backup and downloaded-update files deleted.
 * Each test runs in its own temporary folder, made the data folder in SetUp, with the log buffer
 * cleared so only this test's warnings are seen. A move that fails keeps the old file and logs one
 * warning, and cleanup leaves real binaries, configs and settings alone.
 */
#include "core/appcore/legacy.h"

#include <gtest/gtest.h>

#include "core/logger/logger.h"
#include "core/utils/paths.h"
#include "support/test_support.h"

namespace tev::appcore {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::WriteText;

class Legacy : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDataDir(dir_.path());
    logger::Buffer().Clear();
  }
  test::TempDir dir_;
};

TEST_F(Legacy, RootSettingsMoveIntoSettings) {
  WriteText(dir_ / "behavior.json", "old behavior");
  WriteText(dir_ / "dns.json", "old dns");
  WriteText(dir_ / "Settings" / "user_dns.json", "current dns");
  WriteText(dir_ / "tun.json", "old tun");
  // dns.json is removed although Settings/user_dns.json already exists, and the existing file
  // wins; a successful migration logs nothing.
  MigrateLegacyRootSettings();
  EXPECT_EQ(ReadText(dir_ / "Settings" / "user_behavior.json"), "old behavior");
  EXPECT_EQ(ReadText(dir_ / "Settings" / "user_dns.json"), "current dns");
  EXPECT_EQ(ReadText(dir_ / "Settings" / "user_tun.json"), "old tun");
  EXPECT_FALSE(fs::exists(dir_ / "Settings" / "user_network.json"));
  for (const char* f : {"behavior.json", "dns.json", "tun.json"})
    EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  EXPECT_TRUE(logger::Buffer().GetAll().empty());
}

TEST_F(Legacy, FailedMoveKeepsTheOldFileAndWarns) {
  WriteText(dir_ / "network.json", "old network");
  // A plain file named Settings makes the move fail.
  WriteText(dir_ / "Settings", "a file where the folder belongs");
  MigrateLegacyRootSettings();
  EXPECT_EQ(ReadText(dir_ / "network.json"), "old network");
  auto logs = logger::Buffer().GetAll();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].type, "warn");
  std::string prefix = "Не удалось перенести старые настройки " + (dir_ / "network.json").string() +
                       " -> " + (dir_ / "Settings" / "user_network.json").string() + ": ";
  // Only the prefix is fixed; the rest is the operating system's error text.
  EXPECT_TRUE(logs[0].payload.starts_with(prefix)) << logs[0].payload;
}

TEST_F(Legacy, CleanLegacyFiles) {
  fs::path bin = dir_ / "core" / "bin";
  const char* gone[] = {"active_config.txt",
                        "active_mode.txt",
                        "Norvikan_update.exe.tmp",
                        "core/bin/clash.exe.old",
                        "core/bin/mihomo-windows-amd64.exe.old",
                        "core/bin/x.tmp",
                        "core/bin/clash.update.zip",
                        "core/bin/geoip.metadb.tmp.meta.json"};
  const char* kept[] = {"core/bin/clash.exe",          "core/bin/geoip.metadb",
                        "core/bin/asset-state.json",   "config.yaml",
                        "Settings/user_behavior.json", "updates/a.zip"};
  for (const char* f : gone) WriteText(dir_ / f, "x");
  for (const char* f : kept) WriteText(dir_ / f, "x");
  // The running version is passed too; the update-file cases below depend on it.
  CleanLegacyFiles("1.4.0");
  for (const char* f : gone) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  for (const char* f : kept) EXPECT_TRUE(fs::exists(dir_ / f)) << f;
}

TEST_F(Legacy, DownloadedUpdateGoesOnlyWhenItIsTheRunningVersion) {
  struct Case {
    const char* stored;
    const char* running;
    bool removed;
  } cases[] = {{"v1.4.0\n", "1.4.0", true}, {"1.4.0", "V1.4.0", true}, {"1.5.0", "1.4.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    WriteText(dir_ / "Norvikan_update.exe", "MZ");
    WriteText(dir_ / "Norvikan_update.version", c.stored);
    CleanLegacyFiles(c.running);
    EXPECT_EQ(!fs::exists(dir_ / "Norvikan_update.exe"), c.removed);
    EXPECT_EQ(!fs::exists(dir_ / "Norvikan_update.version"), c.removed);
  }
}

}  // namespace
}  // namespace tev::appcore
