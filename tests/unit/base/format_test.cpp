/*
 * Checks Sprintf, Errorf, QuoteString and FormatShortestFloat against fixed expected strings. Each
 * FormatCase row names a case, gives a lambda that renders only when its test runs, and gives the
 * text it must produce. The row's name becomes the suffix of that parameterised test's name.
 * Besides correct output, the rows pin down the marker text for a verb that does not fit its
 * argument, a missing argument, extra arguments and a trailing % with no verb. In those cases the
 * formatter writes a marker into the output instead of failing.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

namespace tev {
namespace {

// One table row. The name must be a valid test-name suffix, because the name generator at the end
// of the suite returns it unchanged.
struct FormatCase {
  const char* name;
  // A lambda rather than a finished string, so that a row that throws or misformats fails in its
  // own test and not while the table is being built.
  std::function<std::string()> render;
  std::string want;
};

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

// Runs the row's lambda and compares the whole string, which means padding, signs and escapes must
// all match exactly.
TEST_P(FormatTable, Renders) { EXPECT_EQ(GetParam().render(), GetParam().want); }

// An Error used as an argument, to check that %v, %w and %T print its text or its kind.
const Error kErr{"connection refused"};

// The verb forms that occur in the program's messages, and the ways they go wrong.
INSTANTIATE_TEST_SUITE_P(
    Verbs, FormatTable,
    ::testing::Values(
        FormatCase{"v_string", [] { return Sprintf("не удалось: %v", "нет файла"); },
                   "не удалось: нет файла"},
        FormatCase{"v_error", [] { return Sprintf("Error: %v", kErr); },
                   "Error: connection refused"},
        FormatCase{"v_bool", [] { return Sprintf("%v/%v", true, false); }, "true/false"},
        FormatCase{"v_int", [] { return Sprintf("attempt=%v", -3); }, "attempt=-3"},
        FormatCase{"v_uint64_max",
                   [] { return Sprintf("%v", std::numeric_limits<std::uint64_t>::max()); },
                   "18446744073709551615"},
        FormatCase{"v_float_short", [] { return Sprintf("%v", 1.5); }, "1.5"},
        FormatCase{"v_float_integral", [] { return Sprintf("%v", 3.0); }, "3"},
        FormatCase{"v_float_large", [] { return Sprintf("%v", 1e21); }, "1e+21"},
        FormatCase{"v_float_small", [] { return Sprintf("%v", 0.00001); }, "1e-05"},
        FormatCase{"v_nil", [] { return Sprintf("%v", nullptr); }, "<nil>"},
        FormatCase{"s_text", [] { return Sprintf("[%s]", std::string("a b")); }, "[a b]"},
        FormatCase{"s_path", [] { return Sprintf("%s", std::filesystem::path("/tmp/x y")); },
                   "/tmp/x y"},
        FormatCase{"s_precision", [] { return Sprintf("%.3s", "привет"); }, "при"},
        FormatCase{"d_negative", [] { return Sprintf("%d байт", -42); }, "-42 байт"},
        FormatCase{"d_width_zero", [] { return Sprintf("%02d:%02d:%02d", 7, 5, 30); }, "07:05:30"},
        FormatCase{"d_zero_negative", [] { return Sprintf("%05d", -42); }, "-0042"},
        FormatCase{"d_width_left", [] { return Sprintf("[%-4d]", 7); }, "[7   ]"},
        FormatCase{"d_width_right", [] { return Sprintf("[%4d]", 7); }, "[   7]"},
        FormatCase{"d_plus", [] { return Sprintf("%+d", 7); }, "+7"},
        FormatCase{"q_plain", [] { return Sprintf("%q", "ab"); }, "\"ab\""},
        FormatCase{"q_escapes", [] { return Sprintf("%q", "a\"b\\c\n\t\x01"); },
                   R"("a\"b\\c\n\t\x01")"},
        FormatCase{"q_unicode_kept", [] { return Sprintf("%q", "узел 🚀"); }, "\"узел 🚀\""},
        FormatCase{"q_invalid_utf8", [] { return Sprintf("%q", std::string("a\xff")); },
                   R"("a\xff")"},
        FormatCase{"q_nonprint", [] { return Sprintf("%q", "a\u00a0b\u200b"); },
                   R"("a\u00a0b\u200b")"},
        FormatCase{"q_del", [] { return Sprintf("%q", "\x7f"); }, R"("\x7f")"},
        FormatCase{"q_rune", [] { return Sprintf("%q", 'x'); }, "'x'"},
        FormatCase{"t_bool", [] { return Sprintf("enabled=%t", true); }, "enabled=true"},
        FormatCase{"w_error", [] { return Sprintf("ctx: %w", kErr); }, "ctx: connection refused"},
        FormatCase{"c_rune", [] { return Sprintf("%c%c", 0x41, 0x416); }, "AЖ"},
        FormatCase{"f_precision", [] { return Sprintf("%.2f MB", 1.005 * 1000); }, "1005.00 MB"},
        FormatCase{"f_round", [] { return Sprintf("%.2f", 2.675); }, "2.67"},
        FormatCase{"f_default", [] { return Sprintf("%f", 0.5); }, "0.500000"},
        FormatCase{"f_negative", [] { return Sprintf("%.1f", -0.25); }, "-0.2"},
        FormatCase{"x_hresult", [] { return Sprintf("hr=0x%08x", std::uint32_t{0x80070005}); },
                   "hr=0x80070005"},
        FormatCase{"x_pad", [] { return Sprintf("0x%08x", 255); }, "0x000000ff"},
        FormatCase{"X_upper", [] { return Sprintf("%X", 3054); }, "BEE"},
        FormatCase{"x_string", [] { return Sprintf("%x", "hi"); }, "6869"},
        FormatCase{"T_kind", [] { return Sprintf("%T %T %T", 1, "s", kErr); }, "int string error"},
        FormatCase{"percent", [] { return Sprintf("100%%"); }, "100%"},
        FormatCase{"bad_verb_for_string", [] { return Sprintf("%d", "abc"); }, "%!d(string=abc)"},
        FormatCase{"bad_verb_for_int", [] { return Sprintf("%s", 5); }, "%!s(int=5)"},
        FormatCase{"w_not_error", [] { return Sprintf("%w", "x"); }, "%!w(string=x)"},
        FormatCase{"t_not_bool", [] { return Sprintf("%t", 1); }, "%!t(int=1)"},
        FormatCase{"missing", [] { return Sprintf("%s and %d", "a"); }, "a and %!d(MISSING)"},
        FormatCase{"extra", [] { return Sprintf("x", 1, "y"); }, "x%!(EXTRA int=1, string=y)"},
        FormatCase{"no_verb", [] { return Sprintf("tail %"); }, "tail %!(NOVERB)"},
        FormatCase{"width_counts_runes", [] { return Sprintf("[%5s]", "жж"); }, "[   жж]"}),
    [](const ::testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

// Checks that Errorf keeps only the arguments given to %w as causes, in their order in the format.
TEST(Errorf, KeepsWrappedErrorsInOrder) {
  Error a{"a"}, b{"b"};
  // The middle argument is formatted with %v, so its text "c" is printed but it is not kept as a
  // cause.
  Error e = Errorf("%w then %v then %w", a, Error{"c"}, b);
  // There are two causes, a and b, and "c" is left out even though it sits between them in the
  // output.
  ASSERT_EQ(e.Causes().size(), 2u);
  EXPECT_EQ(e.Causes()[0].Text(), "a");
  EXPECT_EQ(e.Causes()[1].Text(), "b");
}

TEST(QuoteString, MatchesGoQuoting) {
  // An empty input still gets both quote marks.
  EXPECT_EQ(QuoteString(""), "\"\"");
  EXPECT_EQ(QuoteString("\a\b\f\r\v"), R"("\a\b\f\r\v")");
  EXPECT_EQ(QuoteString("\xef\xbf\xbe"), R"("\ufffe")");
  EXPECT_EQ(QuoteString("\xf3\xa0\x80\x81"), R"("\U000e0001")");
  // An overlong encoding is not valid UTF-8: each byte is escaped.
  EXPECT_EQ(QuoteString("\xc0\xaf"), R"("\xc0\xaf")");
}

}  // namespace
}  // namespace tev

namespace tev {
namespace {

// The second argument is the exponent at which the output switches from plain digits to exponent
// form.
TEST(FormatShortestFloat, LayoutFollowsTheExponentLimit) {
  // 1e6 has exponent 6, which reaches the limit of 6, so it is printed as 1e+06. The next line's
  // 100000 has exponent 5 and stays in plain digits.
  EXPECT_EQ(FormatShortestFloat(1e6, 6), "1e+06");
  EXPECT_EQ(FormatShortestFloat(100000.0, 6), "100000");
  EXPECT_EQ(FormatShortestFloat(1e6), "1000000");  // %v keeps plain digits up to 1e21
  // Small magnitudes switch to exponent form as well, written with a signed two-digit exponent.
  EXPECT_EQ(FormatShortestFloat(0.00001, 6), "1e-05");
  // The float is widened to a double, so the shortest digits that round-trip are those of the
  // stored binary value, not the 0.1 that was written.
  EXPECT_EQ(FormatShortestFloat(0.1f, 6), "0.10000000149011612");
}

}  // namespace
}  // namespace tev
