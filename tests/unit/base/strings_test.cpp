/*
 * Checks the UTF-8 helpers in base/text.h. DecodeRune returns the byte length of one code point,
 * or 0 when the sequence is invalid. AppendRune encodes a code point and writes U+FFFD for one
 * that cannot be encoded. ToValidUTF8 replaces every bad byte. TrimSpace removes Unicode white
 * space from both ends. ParseDecimalFloat accepts only plain decimal syntax. The ASCII case
 * helpers leave every non-ASCII byte as it is.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    std::size_t len;
    char32_t cp;
  };
  // A length of 0 marks a sequence that must be refused. In those rows the code point is not
  // checked.
  const Case cases[] = {
      {"a", 1, U'a'},         {"я", 2, U'я'},     {"€", 3, U'€'},
      {"🚀", 4, U'🚀'},         {"\xff", 0, 0},     {"\xc0\x80", 0, 0},  // overlong NUL
      {"\xed\xa0\x80", 0, 0}, {"\xe2\x82", 0, 0}, {"\xf4\x90\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    // Decoding starts at offset 0, and the return value counts the bytes consumed: 2 for "я", 4
    // for the rocket.
    EXPECT_EQ(DecodeRune(c.in, 0, cp), c.len) << c.in;
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
  }
  std::string out;
  // 0xD800 is a surrogate and cannot be encoded in UTF-8, so AppendRune writes U+FFFD instead.
  for (char32_t cp : {U'a', U'я', U'€', U'🚀', char32_t{0xD800}}) AppendRune(out, cp);
  EXPECT_EQ(out, "aя€🚀\uFFFD");
}

TEST(ToValidUTF8, ReplacesEachInvalidByte) {
  EXPECT_EQ(ToValidUTF8("ok я 🚀"), "ok я 🚀");
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b"),
            "a\uFFFDb");
  // The two bytes of a cut-off sequence become two replacement characters, not one.
  EXPECT_EQ(ToValidUTF8("\xe2\x82"), "\uFFFD\uFFFD");  // a cut-off character
  EXPECT_EQ(ToValidUTF8(""), "");
}

TEST(TrimSpace, StripsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u3000имя\u2003\u0085"), "имя");
  // Only code points that count as white space are trimmed. The zero-width space does not, so the
  // text is returned unchanged.
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  // The invalid byte is kept and only the trailing space goes: TrimSpace does not repair UTF-8.
  EXPECT_EQ(TrimSpace("x\xff "), "x\xff");
}

TEST(ParseDecimalFloat, StrictSyntaxAndRange) {
  struct Case {
    std::string in;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1.9", 1.9},
      {"-2", -2.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e400", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1.2.3", std::nullopt},
      {"--1", std::nullopt},
  };
  // An exponent that underflows gives a zero with its sign kept, while one that overflows, like
  // 1e400, is refused. Words such as inf, hex forms, underscores and spaces are all refused.
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalFloat(c.in), c.want) << c.in;
}

TEST(ASCIICase, LowersAndComparesOnlyASCII) {
  // Only A–Z are lowered. The Cyrillic bytes pass through unchanged.
  EXPECT_EQ(ToLowerASCII("TcP-ИМЯ"), "tcp-ИМЯ");
  EXPECT_TRUE(EqualFoldASCII("streamSettings", "STREAMSETTINGS"));
  EXPECT_FALSE(EqualFoldASCII("tag", "tags"));
  // Folding changes letters only, so '-' and '_' still differ.
  EXPECT_FALSE(EqualFoldASCII("a-b", "a_b"));
}

}  // namespace
}  // namespace tev
