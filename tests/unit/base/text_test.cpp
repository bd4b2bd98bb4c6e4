/*
 * Checks a few helpers from base/text.h: Unicode-aware trimming, IsBlank on empty and all-space
 * text, lowering of ASCII letters only, and a UTF-8 name surviving the trip to a filesystem path
 * and back, including after filename() is taken.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(Text, TrimSpaceAndBlank) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // Unicode white space too
  EXPECT_TRUE(IsBlank(" \n\t"));
  EXPECT_TRUE(IsBlank(""));
  EXPECT_FALSE(IsBlank(" x "));
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(ToLowerASCII("ABC/Привет.TMP"), "abc/Привет.tmp");
  EXPECT_TRUE(EqualFoldASCII("LocalAppData", "LOCALAPPDATA"));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  EXPECT_FALSE(EqualFoldASCII("a-", "a_"));
}

TEST(Text, PathsKeepUtf8) {
  const std::string name = "данные/профиль ✓.yaml";
  EXPECT_EQ(PathToUtf8(PathFromUtf8(name)), name);
  // filename() works on the path type, so splitting at "/" must not break the multi-byte name.
  EXPECT_EQ(PathToUtf8(PathFromUtf8(name).filename()), "профиль ✓.yaml");
}

}  // namespace
}  // namespace tev
