#include "base/casefold.h"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(CaseFold, FoldsEveryScriptWithCase) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Ошибка ЯДРА", "ошибка ядра"},
      {"ЁЖИК ёжик", "ёжик ёжик"},          // Ё lies outside А..Я
      {"ЄІЇЎЂ Ѣ Ґ", "єіїўђ ѣ ґ"},          // Ukrainian, Belarusian, Serbian, old
      {"Ӂ Ԁ Ꙁ", "ӂ ԁ ꙁ"},                  // Cyrillic extensions, other strides
      {"ΣΊΣΥΦΟΣ ς", "σίσυφοσ σ"},          // final sigma folds like sigma
      {"ÀÉÎÕÜ Ÿ Ā Ł ẞ", "àéîõü ÿ ā ł ß"},  // Latin-1, Extended-A, capital sharp s
      {"ՀԱՅ Ⴀ Ａ 𐐀", "հայ ⴀ ａ 𐐨"},        // Armenian, Georgian, full width, Deseret
      {"İ", "İ"},                          // only a full folding: left as it is
      {"ascii MIXED 123", "ascii mixed 123"},
      {"bad \xff\xfe bytes", "bad \xff\xfe bytes"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldCase(c.in), c.want) << c.in;
}

TEST(CaseFold, ContainsIgnoresCaseInRussianText) {
  struct Case {
    std::string_view haystack, needle;
    bool want;
  };
  const Case cases[] = {
      {"Ядро аварийно ЗАВЕРШИЛОСЬ", "завершилось", true},
      {"ядро аварийно завершилось", "ЯДРО", true},
      {"соединение через Узел-1", "узел-1", true},
      {"ёлка", "ЁЛ", true},
      {"ёлка", "ел", false},  // folding is not transliteration
      {"anything", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsFold(c.haystack, c.needle), c.want) << c.haystack << " / " << c.needle;
  }
}

}  // namespace
}  // namespace tev
