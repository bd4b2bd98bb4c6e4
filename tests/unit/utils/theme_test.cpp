/*
 * Checks GetGlobalTheme against theme_setting.txt: a missing file gives dark, an empty file gives
 * an empty string, and saved text is stored verbatim but read back trimmed.
 */
#include "core/utils/theme.h"

#include <gtest/gtest.h>

#include "core/utils/paths.h"
#include "support/test_support.h"

namespace tev {
namespace {

TEST(GlobalTheme, MissingEmptyAndSavedFile) {
  test::TempDir dir;
  SetDataDir(dir.path());
  EXPECT_EQ(GetGlobalTheme(), "dark");
  test::WriteText(dir / "theme_setting.txt", "");
  EXPECT_EQ(GetGlobalTheme(), "");
  ASSERT_TRUE(SaveGlobalTheme("  light\n"));
  EXPECT_EQ(test::ReadText(dir / "theme_setting.txt"), "  light\n");
  EXPECT_EQ(GetGlobalTheme(), "light");
}

}  // namespace
}  // namespace tev
