#include "base/casefold.h"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(CaseFold, FoldsEveryScriptNotOnlyASCII) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"LocalAppData", "localappdata"},
      {"C:\\Users\\ИВАН\\AppData", "c:\\users\\иван\\appdata"},
      {"ЁЖИК Ґ Ї", "ёжик ґ ї"},                // Cyrillic beyond the Russian alphabet
      {"Straße", "strasse"},                   // full folding: one letter becomes two
      {"ΣΊΣΥΦΟΣ ς", "σίσυφοσ σ"},              // final sigma folds like sigma
      {"ǅ ﬁ", "ǆ fi"},                         // title-case digraph, ligature
      {"ＡＢＣ", "ａｂｃ"},                    // full-width Latin
      {"𐐀", "𐐨"},                              // beyond the Basic Multilingual Plane
      {"日本語 123 ./\\", "日本語 123 ./\\"},  // nothing to fold
      {"a\xff\xfe"
       "B",
       "a\xff\xfe"
       "b"},  // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.in), c.want) << c.in;
}

TEST(CaseFold, EqualFold) {
  EXPECT_TRUE(EqualFold("/home/ПОЛЬЗОВАТЕЛЬ/Данные", "/home/пользователь/данные"));
  EXPECT_TRUE(EqualFold("STRASSE", "straße"));
  EXPECT_FALSE(EqualFold("данные", "данные2"));
  EXPECT_FALSE(EqualFold("е", "ё"));
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
}

}  // namespace
}  // namespace tev
