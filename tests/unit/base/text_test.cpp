#include "base/text.h"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(Text, TrimSpaceAndBlank) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII white space
  EXPECT_TRUE(IsBlank(" \n\t"));
  EXPECT_TRUE(IsBlank(""));
  EXPECT_FALSE(IsBlank(" x "));
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(AsciiLower("ABC/Привет.TMP"), "abc/Привет.tmp");
  EXPECT_TRUE(EqualFoldAscii("LocalAppData", "LOCALAPPDATA"));
  EXPECT_FALSE(EqualFoldAscii("a", "ab"));
  EXPECT_FALSE(EqualFoldAscii("a-", "a_"));
}

TEST(Text, PathsKeepUtf8) {
  const std::string name = "данные/профиль ✓.yaml";
  EXPECT_EQ(PathToUtf8(PathFromUtf8(name)), name);
  EXPECT_EQ(PathToUtf8(PathFromUtf8(name).filename()), "профиль ✓.yaml");
}

}  // namespace
}  // namespace tev
