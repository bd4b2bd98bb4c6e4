/*
 * Tests the lenient scalar decoders that accept a value written as a string, number, null or
 * nothing. Each row pairs JSON text with either the expected value or the exact error text, and
 * runRows feeds the rows of one test through a single decoder.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/xrayconv/xray/flex.h"

namespace tev::xray {
namespace {

// One row: the JSON text of a value, and either the decoded value or the error.
template <class T>
struct Row {
  // The error defaults to empty, so a row written with two arguments must decode.
  Row(std::string j, T w, std::string e = "")
      : json(std::move(j)), want(std::move(w)), error(std::move(e)) {}
  std::string json;
  T want;
  std::string error;  // empty when the row must decode
};

// The assertion on success or failure stops the test at the first row of the wrong kind, while a
// wrong value only marks the row failed and moves on. The streamed error() is read only when the
// assertion fails, that is, on a failed decode.
template <class T, class F>
void runRows(const std::vector<Row<T>>& rows, F decode) {
  for (const auto& r : rows) {
    auto got = decode(r.json);
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << r.json << ": " << got.error().Text();
      EXPECT_EQ(*got, r.want) << r.json;
    } else {
      ASSERT_FALSE(got.has_value()) << r.json;
      EXPECT_EQ(got.error().Text(), r.error) << r.json;
    }
  }
}

// A JSON string is unescaped and trimmed of surrounding space, while any other value keeps its
// source text ("1.50", "-0", an object). Null, empty and blank input give "".
TEST(FlexString, StringsDecodeOtherValuesKeepTheirText) {
  runRows<std::string>(
      {
          {R"("abc")", "abc"},
          {R"("a\u0041\n")", "aA\n"},
          {R"(  "padded"  )", "padded"},
          {"443", "443"},
          {"1.50", "1.50"},
          {"-0", "-0"},
          {"true", "true"},
          {"null", ""},
          {"", ""},
          {" \n ", ""},
          {R"({"a": 1})", R"({"a": 1})"},
          {R"([1, "x"])", R"([1, "x"])"},
          {R"("")", ""},
      },
      DecodeString);
}

// Fractions truncate toward zero (1.9 → 1, -1.9 → -1), and exponents are applied, with underflow
// giving 0. The int64 bounds decode exactly, while 2^63 and 1e19 overflow into an error. A string
// must hold the number alone, so leading space, hex and underscores fail. The error quotes the
// source, escaping inner quotes.
TEST(FlexInt, NumbersStringsAndTruncatedFloats) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  runRows<std::int64_t>(
      {
          {"443", 443},
          {R"("443")", 443},
          {R"("-5")", -5},
          {R"("+5")", 5},
          {R"("1.9")", 1},
          {"-1.9", -1},
          {"1e3", 1000},
          {R"("2.5E2")", 250},
          {R"("1e-400")", 0},
          {R"("")", 0},
          {"null", 0},
          {"", 0},
          {"9223372036854775807", kMax},
          {"-9223372036854775808", kMin},
          {"-9223372036854775808.0", kMin},
          {R"("9223372036854775808")", 0, R"(cannot parse "9223372036854775808" as an integer)"},
          {R"("1e19")", 0, R"(cannot parse "1e19" as an integer)"},
          {R"("1e400")", 0, R"(cannot parse "1e400" as an integer)"},
          {R"("abc")", 0, R"(cannot parse "abc" as an integer)"},
          {R"(" 443")", 0, R"(cannot parse " 443" as an integer)"},
          {R"("0x10")", 0, R"(cannot parse "0x10" as an integer)"},
          {R"("1_000")", 0, R"(cannot parse "1_000" as an integer)"},
          {"true", 0, R"(cannot parse "true" as an integer)"},
          {R"({"port": 1})", 0, R"(cannot parse "{\"port\": 1}" as an integer)"},
      },
      DecodeInt);
}

// Words are matched without regard to case (true/false, yes/no, on/off), numbers accept only 1 and
// 0, and "y" or "Enabled" fail.
TEST(FlexBool, WordsNumbersAndStrings) {
  runRows<bool>(
      {
          {"true", true},
          {"false", false},
          {"1", true},
          {"0", false},
          {R"("yes")", true},
          {R"("No")", false},
          {R"("on")", true},
          {R"("OFF")", false},
          {R"("True")", true},
          {R"("")", false},
          {"null", false},
          {"", false},
          {R"("2")", false, R"(cannot parse "2" as a boolean)"},
          {"2", false, R"(cannot parse "2" as a boolean)"},
          {R"("y")", false, R"(cannot parse "y" as a boolean)"},
          {R"("Enabled")", false, R"(cannot parse "Enabled" as a boolean)"},
      },
      DecodeBool);
}

// Array items are trimmed, and empty items and nulls are dropped; numbers become text. A string is
// split at commas with empty pieces dropped, so "h2,, ," gives one item.
TEST(FlexStringList, ArraysAndCommaSeparatedText) {
  using L = std::vector<std::string>;
  runRows<L>(
      {
          {R"(["h2", " http/1.1 ", "", null, 443])", L{"h2", "http/1.1", "443"}},
          {R"("h2, http/1.1")", L{"h2", "http/1.1"}},
          {R"("h2,, ,")", L{"h2"}},
          {R"("")", L{}},
          {"[]", L{}},
          {"null", L{}},
          {"", L{}},
          {"443", L{"443"}},
          {R"(["a,b"])", L{"a,b"}},  // items of an array are not split again
      },
      DecodeStringList);
}

// Items are trimmed and joined with "," into one string, and empty items are dropped.
TEST(FlexPortList, JoinsArrayItemsKeepsText) {
  runRows<std::string>(
      {
          {R"(["443", " 8443 ", "", "1000-2000", 2053])", "443,8443,1000-2000,2053"},
          {R"(" 443,8443 ")", "443,8443"},
          {"443", "443"},
          {"[]", ""},
          {"null", ""},
      },
      DecodePortList);
}

// A single number gives min = max, and two bounds are swapped into order: "1000-100" gives
// 100..1000. A minus sign right after the separator belongs to the second bound, so "10--5" gives
// -5..10. More than two parts, a missing bound, a fraction, a value beyond int32 or "--5" fail.
TEST(FlexInt32Range, BoundsInEitherOrderAndNegativeValues) {
  using R = Int32Range;
  runRows<R>(
      {
          {"100", R{100, 100, true}},
          {R"("100")", R{100, 100, true}},
          {R"("100-1000")", R{100, 1000, true}},
          {R"("1000-100")", R{100, 1000, true}},
          {R"("10--5")", R{-5, 10, true}},
          {R"("-5-10")", R{-5, 10, true}},
          {R"("-5--10")", R{-10, -5, true}},
          {R"("-5")", R{-5, -5, true}},
          {R"(" 5 - 7 ")", R{5, 7, true}},
          {"-2147483648", R{-2147483648, -2147483648, true}},
          {R"("")", R{}},
          {"null", R{}},
          {"", R{}},
          {R"("abc")", R{}, R"(invalid range "abc")"},
          {R"("1-2-3")", R{}, R"(invalid range "1-2-3")"},
          {R"("1-")", R{}, R"(invalid range "1-")"},
          {R"("1.5")", R{}, R"(invalid range "1.5")"},
          {"3000000000", R{}, R"(invalid range "3000000000")"},
          {R"("--5")", R{}, R"(invalid range "--5")"},
      },
      DecodeInt32Range);
}

// One number is printed when min equals max and "min-max" otherwise; an unset range prints "".
TEST(FlexInt32Range, PrintsSetRangesOnly) {
  EXPECT_EQ((Int32Range{7, 7, true}).String(), "7");
  EXPECT_EQ((Int32Range{-5, 10, true}).String(), "-5-10");
  EXPECT_EQ((Int32Range{100, 1000, true}).String(), "100-1000");
  EXPECT_EQ(Int32Range{}.String(), "");
}

}  // namespace
}  // namespace tev::xray
