/*
 * Checks on POSIX that RepairDataDirPermission opens AppDir/data and its files to every user, and
 * that RepairCoreBinPermission makes AppDir/core readable while keeping executables runnable.
 * NormalizeVersion is checked on every platform. Each repair test calls SetDirs first on a fresh
 * temporary directory, because both repairs work from the directories set there.
 */
#include "core/utils/permissions.h"

#include <gtest/gtest.h>

#include "core/utils/paths.h"
#include "core/utils/version.h"
#include "support/test_support.h"

namespace tev {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteText;

#ifndef _WIN32
// The POSIX stand-in of the repair: chmod.
fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// DataDir points at a path that must never come into being, which shows the repair works on
// AppDir/data only. Owner-only modes 0600 and 0700 go in, and read and write for everyone (plus
// search on the folder) must come out.
TEST(RepairPermissions, DataFolderBecomesWritableForEveryUser) {
  TempDir app;
  SetDirs(Dirs{app.path(), app / "elsewhere", {}, false});
  WriteText(app / "data" / "Settings" / "user_behavior.json", "{}");
  fs::permissions(app / "data" / "Settings" / "user_behavior.json", static_cast<fs::perms>(0600));
  fs::permissions(app / "data" / "Settings", static_cast<fs::perms>(0700));
  ASSERT_TRUE(RepairDataDirPermission());
  EXPECT_EQ(modeOf(app / "data" / "Settings"), static_cast<fs::perms>(0777));
  EXPECT_EQ(modeOf(app / "data" / "Settings" / "user_behavior.json"), static_cast<fs::perms>(0666));
  EXPECT_FALSE(fs::exists(app / "elsewhere")) << "the target is AppDir/data, not DataDir";
}

// With no data folder at all, the repair still succeeds and leaves AppDir/data at 0777, so it
// creates the folder before setting its mode.
TEST(RepairPermissions, DataFolderIsCreatedFirst) {
  TempDir app;
  SetDirs(Dirs{app.path(), app / "data", {}, false});
  ASSERT_TRUE(RepairDataDirPermission());
  EXPECT_EQ(modeOf(app / "data"), static_cast<fs::perms>(0777));
}

// A file the owner may execute ends at 0755, and a file the owner may only read and write ends at
// 0644.
TEST(RepairPermissions, CoreFolderBecomesReadableAndExecutable) {
  TempDir app;
  SetDirs(Dirs{app.path(), app / "data", {}, false});
  WriteText(app / "core" / "bin" / "clash", "#!");
  WriteText(app / "core" / "bin" / "geoip.metadb", "db");
  fs::permissions(app / "core" / "bin" / "clash", static_cast<fs::perms>(0700));
  fs::permissions(app / "core" / "bin" / "geoip.metadb", static_cast<fs::perms>(0600));
  ASSERT_TRUE(RepairCoreBinPermission());
  EXPECT_EQ(modeOf(app / "core" / "bin" / "clash"), static_cast<fs::perms>(0755));
  EXPECT_EQ(modeOf(app / "core" / "bin" / "geoip.metadb"), static_cast<fs::perms>(0644));
}

// Without AppDir/core the repair fails. The error text must open with the tool label and exit
// status, then carry the tool's output, which names the missing path.
TEST(RepairPermissions, ToolFailureCarriesItsOutput) {
  TempDir app;
  SetDirs(Dirs{app.path(), app / "data", {}, false});
  auto s = RepairCoreBinPermission();  // AppDir/core does not exist
  ASSERT_FALSE(s);
  const std::string& text = s.error().Text();
  EXPECT_TRUE(text.starts_with("icacls (core RX) failed: exit status 1, output: ")) << text;
  EXPECT_NE(text.find((app / "core").string()), std::string::npos) << text;
}

#endif  // _WIN32

// The cases fix the stripping order: a lowercase v and then an uppercase V may each be dropped
// once. So vV2 loses both marks while Vv2 keeps its v, surrounding whitespace goes, and empty
// input stays empty.
TEST(NormalizeVersion, LeadingMarksAndSpace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"v1.2.3", "1.2.3"}, {" 1.2.3\n", "1.2.3"}, {"V1.0", "1.0"},
               {"vV2", "2"},        {"Vv2", "v2"},         {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeVersion(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tev
