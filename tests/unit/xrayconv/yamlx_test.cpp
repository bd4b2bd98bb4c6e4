/*
 * Tests for the yamlx encoder: each test builds a Value tree, encodes it with EncodeToString, and
 * checks the exact text. Most tests also load that text with yaml-cpp to confirm a reader gets the
 * same data back. The cases cover scalar quoting, number formatting, the skip and replace rules of
 * Map setters, block layout with comment lines, error messages for values placed where they are
 * not allowed, and a seeded random round trip. The shared helpers are encode, which turns an
 * encoding error into a test failure, and expectSame, which walks a Value and a YAML::Node side by
 * side.
 */
#include "core/xrayconv/yamlx/yamlx.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace tev::yamlx {
namespace {

// On an encoding error this records a non-fatal failure with the error text and returns an empty
// string, so the test keeps running and its text comparisons fail visibly instead of dereferencing
// an empty Result.
std::string encode(const Value& v) {
  Result<std::string> r = EncodeToString(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : std::string();
}

// A plain scalar that a YAML reader would resolve to null, a bool or a number.
bool resolvesAsNonString(const YAML::Node& n) {
  // A null check runs first because an empty plain scalar or "~" is null before any conversion is
  // tried.
  if (n.IsNull()) return true;
  bool b;
  std::int64_t i;
  std::uint64_t u;
  double d;
  // If any one of the four conversions succeeds, the scalar is not a string. The unsigned
  // conversion catches values above the int64 range, such as 18446744073709551615.
  return YAML::convert<bool>::decode(n, b) || YAML::convert<std::int64_t>::decode(n, i) ||
         YAML::convert<std::uint64_t>::decode(n, u) || YAML::convert<double>::decode(n, d);
}

// ---- scalar quoting ------------------------------------------------------------

struct QuoteCase {
  std::string in;
  // The test appends "\n" itself, because a document holding a single scalar is emitted as one
  // line ending in a line feed.
  std::string out;  // the emitted scalar, without the line feed
};

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quoting, EmitsAndReadsBack) {
  const auto& c = GetParam();
  std::string text = encode(Value(c.in));
  EXPECT_EQ(text, c.out + "\n");
  YAML::Node n = YAML::Load(text);
  ASSERT_TRUE(n.IsScalar()) << text;
  EXPECT_EQ(n.as<std::string>(),
            c.in.find('\xff') == std::string::npos ? c.in : std::string("a\uFFFDb"));
  // The same string as a key and as a value inside a sequence and a map.
  auto m = NewMap();
  // The string is used both as a key and as the only item of a block sequence, and "k" maps to it
  // as a plain value, so quoting is checked in all three positions.
  m->Set(c.in, Seq{c.in});
  m->Set("k", c.in);
  YAML::Node doc = YAML::Load(encode(m));
  ASSERT_TRUE(doc.IsMap());
  EXPECT_EQ(doc["k"].as<std::string>(), n.as<std::string>());
  // The first entry is the one for c.in, because it was Set before "k" and the map keeps insertion
  // order.
  EXPECT_EQ(doc.begin()->first.as<std::string>(), n.as<std::string>());
  EXPECT_EQ(doc.begin()->second[0].as<std::string>(), n.as<std::string>());
}

// Single quotes are used unless a character needs an escape, and then double quotes are used.
// Inside single quotes an apostrophe is doubled, so "it's: x" becomes 'it''s: x', while "it's"
// alone stays plain.
INSTANTIATE_TEST_SUITE_P(
    Strings, Quoting,
    ::testing::Values(
        // Plain: nothing a reader could misread.
        QuoteCase{"abc", "abc"}, QuoteCase{"example", "example"}, QuoteCase{"a:b", "a:b"},
        QuoteCase{"a#b", "a#b"}, QuoteCase{"1.2.3", "1.2.3"}, QuoteCase{"it's", "it's"},
        QuoteCase{"a\"b", "a\"b"}, QuoteCase{"a\\b", "a\\b"}, QuoteCase{"0x", "0x"},
        QuoteCase{"infin", "infin"}, QuoteCase{"1:a", "1:a"}, QuoteCase{"a,b", "a,b"},
        QuoteCase{"1e400", "1e400"}, QuoteCase{"/path?x=1&y=2", "/path?x=1&y=2"},
        QuoteCase{"узел 🚀 Москва", "узел 🚀 Москва"}, QuoteCase{"日本語", "日本語"},
        QuoteCase{"a\u00a0b", "a\u00a0b"},
        // Words and numbers that read as something else.
        QuoteCase{"", "''"}, QuoteCase{"yes", "'yes'"}, QuoteCase{"No", "'No'"},
        QuoteCase{"ON", "'ON'"}, QuoteCase{"off", "'off'"}, QuoteCase{"y", "'y'"},
        QuoteCase{"N", "'N'"}, QuoteCase{"~", "'~'"}, QuoteCase{"null", "'null'"},
        QuoteCase{"Nil", "'Nil'"}, QuoteCase{"true", "'true'"}, QuoteCase{"FALSE", "'FALSE'"},
        QuoteCase{"123", "'123'"}, QuoteCase{"+7", "'+7'"}, QuoteCase{"1.5", "'1.5'"},
        QuoteCase{".5", "'.5'"}, QuoteCase{"5.", "'5.'"}, QuoteCase{"1e3", "'1e3'"},
        QuoteCase{"1_000", "'1_000'"}, QuoteCase{"1e-400", "'1e-400'"},
        QuoteCase{"99999999999999999999", "'99999999999999999999'"}, QuoteCase{"0x1F", "'0x1F'"},
        QuoteCase{"0o17", "'0o17'"}, QuoteCase{"0B101", "'0B101'"}, QuoteCase{"0x1p4", "'0x1p4'"},
        QuoteCase{"+0x9", "'+0x9'"}, QuoteCase{"1_", "'1_'"}, QuoteCase{"1__0", "'1__0'"},
        QuoteCase{"a_b", "a_b"}, QuoteCase{".inf", "'.inf'"}, QuoteCase{"+.INF", "'+.INF'"},
        QuoteCase{".NaN", "'.NaN'"}, QuoteCase{"Infinity", "'Infinity'"},
        QuoteCase{"+inf", "'+inf'"}, QuoteCase{"nan", "'nan'"}, QuoteCase{"12:30", "'12:30'"},
        QuoteCase{"+12:00:00", "'+12:00:00'"},
        // What the core's own reader takes differently from yaml-cpp, which
        // reads all of these back as strings either way: the merge key, and
        // every YAML 1.1 boolean spelling.
        QuoteCase{"<<", "'<<'"}, QuoteCase{"<<x", "<<x"}, QuoteCase{"<", "<"},
        QuoteCase{"Y", "'Y'"}, QuoteCase{"n", "'n'"}, QuoteCase{"Yes", "'Yes'"},
        QuoteCase{"YES", "'YES'"}, QuoteCase{"no", "'no'"}, QuoteCase{"NO", "'NO'"},
        QuoteCase{"on", "'on'"}, QuoteCase{"On", "'On'"}, QuoteCase{"Off", "'Off'"},
        QuoteCase{"OFF", "'OFF'"}, QuoteCase{"True", "'True'"}, QuoteCase{"False", "'False'"},
        // Indicators at the start, and separators inside.
        QuoteCase{"...", "'...'"}, QuoteCase{"... x", "'... x'"}, QuoteCase{"...x", "...x"},
        QuoteCase{"-abc", "'-abc'"}, QuoteCase{"- a", "'- a'"}, QuoteCase{"---", "'---'"},
        QuoteCase{"?x", "'?x'"}, QuoteCase{":x", "':x'"}, QuoteCase{",x", "',x'"},
        QuoteCase{"[x", "'[x'"}, QuoteCase{"]x", "']x'"}, QuoteCase{"{x", "'{x'"},
        QuoteCase{"}x", "'}x'"}, QuoteCase{"#x", "'#x'"}, QuoteCase{"&x", "'&x'"},
        QuoteCase{"*x", "'*x'"}, QuoteCase{"!x", "'!x'"}, QuoteCase{"|x", "'|x'"},
        QuoteCase{">x", "'>x'"}, QuoteCase{"%x", "'%x'"}, QuoteCase{"@x", "'@x'"},
        QuoteCase{"`x", "'`x'"}, QuoteCase{"\"x", "'\"x'"}, QuoteCase{"'x", "'''x'"},
        QuoteCase{"a: b", "'a: b'"}, QuoteCase{"a #b", "'a #b'"}, QuoteCase{"a:", "'a:'"},
        QuoteCase{" a", "' a'"}, QuoteCase{"a ", "'a '"}, QuoteCase{"it's: x", "'it''s: x'"},
        // Characters that only survive double-quoted with escapes.
        QuoteCase{"a\nb", "\"a\\nb\""}, QuoteCase{"a\tb", "\"a\\tb\""},
        QuoteCase{"a\rb", "\"a\\rb\""}, QuoteCase{std::string("a\0b", 3), "\"a\\0b\""},
        QuoteCase{"\x01", "\"\\x01\""}, QuoteCase{"a\x7f", "\"a\\x7f\""},
        QuoteCase{"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""}, QuoteCase{"c:\\\t", "\"c:\\\\\\t\""},
        QuoteCase{"a\u0085b", "\"a\\x85b\""}, QuoteCase{"a\u2028b", "\"a\\u2028b\""},
        QuoteCase{"\ufeffname", "\"\\ufeffname\""},
        QuoteCase{"a\xff"
                  "b",
                  "\"a\uFFFDb\""}));

// Inside [...] a comma, bracket, brace or "?" would end or split an item, so those strings are
// quoted here. "/p?ed=2048" is quoted in flow, yet "/ws?ed=2048" stays plain as a block value in
// the layout test. "a:b" stays plain because no space follows the colon, and a Raw item is written
// as is.
TEST(FlowSeq, QuotesFlowIndicatorsAnywhere) {
  // User agents and encodings inside "[...]" carry commas and brackets.
  FlowSeq f{"h2",
            "http/1.1",
            "gzip, deflate",
            "Mozilla/5.0 (KHTML, like Gecko)",
            "[x]",
            "a{b}",
            "/p?ed=2048",
            "a:b",
            "yes",
            443,
            true,
            nullptr,
            Raw{"0x1F"}};
  auto m = NewMap();
  m->Set("v", f);
  std::string text = encode(m);
  EXPECT_EQ(text,
            "v: [h2, http/1.1, 'gzip, deflate', 'Mozilla/5.0 (KHTML, like Gecko)', '[x]', "
            "'a{b}', '/p?ed=2048', a:b, 'yes', 443, true, null, 0x1F]\n");
  YAML::Node n = YAML::Load(text)["v"];
  // Thirteen items means no comma inside a quoted string split an item in two.
  ASSERT_EQ(n.size(), 13u);
  EXPECT_EQ(n[2].as<std::string>(), "gzip, deflate");
  EXPECT_EQ(n[3].as<std::string>(), "Mozilla/5.0 (KHTML, like Gecko)");
  EXPECT_EQ(n[5].as<std::string>(), "a{b}");
}

// ---- numbers and other scalars ---------------------------------------------------

struct ScalarCase {
  // This name becomes the test-name suffix through the lambda passed to INSTANTIATE_TEST_SUITE_P.
  const char* name;
  Value value;
  std::string out;
};

class Scalars : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(Scalars, Text) { EXPECT_EQ(encode(GetParam().value), GetParam().out + "\n"); }

INSTANTIATE_TEST_SUITE_P(
    Values, Scalars,
    ::testing::Values(
        ScalarCase{"null", Value(), "null"}, ScalarCase{"true", Value(true), "true"},
        ScalarCase{"false", Value(false), "false"},
        ScalarCase{"int8", Value(std::int8_t{-5}), "-5"},
        ScalarCase{"uint8", Value(std::uint8_t{255}), "255"},
        ScalarCase{"int16", Value(std::int16_t{-32768}), "-32768"},
        ScalarCase{"uint32", Value(std::uint32_t{4000000000u}), "4000000000"},
        ScalarCase{"int64_min", Value(std::numeric_limits<std::int64_t>::min()),
                   "-9223372036854775808"},
        ScalarCase{"uint64_max", Value(std::numeric_limits<std::uint64_t>::max()),
                   "18446744073709551615"},
        ScalarCase{"long", Value(7L), "7"}, ScalarCase{"size_t", Value(std::size_t{42}), "42"},
        ScalarCase{"million", Value(1000000.0), "1e+06"},
        ScalarCase{"tiny", Value(0.00001), "1e-05"},
        ScalarCase{"small_plain", Value(0.0001), "0.0001"},
        ScalarCase{"hundred_thousand", Value(100000.0), "100000"},
        ScalarCase{"two_and_half", Value(2.5), "2.5"}, ScalarCase{"three", Value(3.0), "3"},
        ScalarCase{"long_mantissa", Value(123456789.0), "1.23456789e+08"},
        ScalarCase{"negative", Value(-1.25), "-1.25"},
        ScalarCase{"float32_widened", Value(0.1f), "0.10000000149011612"},
        ScalarCase{"inf", Value(std::numeric_limits<double>::infinity()), ".inf"},
        ScalarCase{"minus_inf", Value(-std::numeric_limits<double>::infinity()), "-.inf"},
        ScalarCase{"nan", Value(std::numeric_limits<double>::quiet_NaN()), ".nan"},
        ScalarCase{"raw", Value(Raw{"!!binary yes: #x"}), "!!binary yes: #x"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Scalars, FloatsReadBackExactly) {
  // Each value must load back bit-equal, so the encoder has to print enough digits; 1.0 / 3.0, for
  // example, needs 17 significant digits.
  for (double d : {0.1, 1e-300, 123456.789, 6.02214076e23, -2.5e-7, 1.0 / 3.0}) {
    YAML::Node n = YAML::Load(encode(Value(d)));
    EXPECT_EQ(n.as<double>(), d);
  }
}

// ---- Map ---------------------------------------------------------------------------

TEST(Map, SettersSkipEmptyValuesAndKeepOldOnes) {
  auto m = NewMap();
  // Each setter returns the map, so calls chain. Set with 1 stores an int64_t, as the std::get at
  // the end of this test shows.
  m->Set("a", 1)->SetStr("b", "x")->SetInt("c", 5)->SetBoolTrue("d", true);
  ASSERT_EQ(m->Keys(), (std::vector<std::string>{"a", "b", "c", "d"}));

  // An empty Seq, an empty FlowSeq, an empty map, a null MapPtr and a null Value each leave the
  // existing "a" untouched rather than overwriting it.
  m->Set("a", Seq{})
      ->Set("a", FlowSeq{})
      ->Set("a", NewMap())
      ->Set("a", MapPtr{})
      ->Set("a", Value());
  // An empty string, a zero and false are skipped by the typed setters in the same way.
  m->SetStr("b", "")->SetInt("c", 0)->SetBoolTrue("d", false);
  // For new keys the same empty values add nothing, so "e" through "i" never appear in the map.
  m->Set("e", Seq{})->SetStr("f", "")->SetInt("g", 0)->SetBoolTrue("h", false)->Set("i", nullptr);
  EXPECT_EQ(m->Keys(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(std::get<std::int64_t>(m->Get("a")->variant()), 1);
  EXPECT_EQ(std::get<std::string>(m->Get("b")->variant()), "x");
  EXPECT_EQ(std::get<std::int64_t>(m->Get("c")->variant()), 5);
  EXPECT_TRUE(std::get<bool>(m->Get("d")->variant()));
  EXPECT_EQ(m->Get("e"), nullptr);
  EXPECT_FALSE(m->Has("e"));
  EXPECT_EQ(m->Len(), 4u);
}

TEST(Map, ReplacingAKeyKeepsItsPosition) {
  auto m = NewMap();
  m->Set("name", "a")->Set("type", "vless")->Set("server", "s");
  // Replacing "name" keeps it in first place, and the new key "port" is added at the end.
  m->Set("name", "b")->Set("port", 443);
  EXPECT_EQ(m->Keys(), (std::vector<std::string>{"name", "type", "server", "port"}));
  EXPECT_EQ(encode(m), "name: b\ntype: vless\nserver: s\nport: 443\n");
}

TEST(Map, IsSharedByHandle) {
  auto inner = NewMap();
  inner->Set("x", 1);
  auto outer = NewMap();
  outer->Set("opts", inner);
  // The outer map holds a MapPtr handle, not a copy, so a key added to inner after the Set still
  // appears in the output.
  inner->Set("z", 2);  // seen through the handle the outer map holds
  EXPECT_EQ(encode(outer), "opts:\n  x: 1\n  z: 2\n");
}

// ---- layout --------------------------------------------------------------------------

TEST(Layout, ProfileShapedDocument) {
  auto ws = NewMap();
  ws->Set("path", "/ws?ed=2048")->Set("headers", NewMap()->Set("Host", "cdn.example.com"));
  auto p1 = NewMap();
  p1->Set("name", "🇩🇪 Frankfurt")->Set("type", "vless")->Set("server", "1.2.3.4")->Set("port", 443);
  p1->Set("alpn", FlowSeq{"h2", "http/1.1"})->Set("ws-opts", ws);
  auto p2 = NewMap();
  p2->Set("name", "yes")->Set("type", "ss");
  auto g = NewMap();
  g->Set("name", "Auto")->Set("type", "url-test")->Set("proxies", Seq{"🇩🇪 Frankfurt", "yes"});
  auto doc = NewMap();
  doc->Set("mixed-port", 7890)->Set("allow-lan", false);
  doc->Set("proxies", Seq{p1, p2});
  // Comment lines are emitted above the item at the item's indent, each with "# " in front.
  // Trailing spaces are trimmed, so "leastPing  " becomes "leastPing", and an empty line becomes
  // "# ".
  doc->Set("proxy-groups", Seq{Commented("balancer: auto\nstrategy: leastPing  \n\nend", g)});

  const std::string want =
      "mixed-port: 7890\n"
      "allow-lan: false\n"
      "proxies:\n"
      "  - name: 🇩🇪 Frankfurt\n"
      "    type: vless\n"
      "    server: 1.2.3.4\n"
      "    port: 443\n"
      "    alpn: [h2, http/1.1]\n"
      "    ws-opts:\n"
      "      path: /ws?ed=2048\n"
      "      headers:\n"
      "        Host: cdn.example.com\n"
      "  - name: 'yes'\n"
      "    type: ss\n"
      "proxy-groups:\n"
      "  # balancer: auto\n"
      "  # strategy: leastPing\n"
      "  # \n"
      "  # end\n"
      "  - name: Auto\n"
      "    type: url-test\n"
      "    proxies:\n"
      "      - 🇩🇪 Frankfurt\n"
      "      - 'yes'\n";
  std::string text = encode(doc);
  EXPECT_EQ(text, want);

  YAML::Node n = YAML::Load(text);
  EXPECT_EQ(n["mixed-port"].as<int>(), 7890);
  EXPECT_FALSE(n["allow-lan"].as<bool>());
  EXPECT_EQ(n["proxies"][0]["ws-opts"]["headers"]["Host"].as<std::string>(), "cdn.example.com");
  EXPECT_EQ(n["proxies"][0]["alpn"][1].as<std::string>(), "http/1.1");
  // The string "yes" was quoted on output, so it loads as a string rather than as a boolean.
  EXPECT_EQ(n["proxies"][1]["name"].as<std::string>(), "yes");
  EXPECT_EQ(n["proxy-groups"][0]["proxies"][1].as<std::string>(), "yes");
}

TEST(Layout, EmptyAndNestedContainers) {
  EXPECT_EQ(encode(NewMap()), "{}\n");
  // A null MapPtr encodes the same way as an empty map.
  EXPECT_EQ(encode(MapPtr{}), "{}\n");
  // An empty block sequence at top level produces no text at all, while an empty FlowSeq writes
  // [].
  EXPECT_EQ(encode(Seq{}), "");
  EXPECT_EQ(encode(FlowSeq{}), "[]\n");
  // A nested sequence starts on the same line as its parent's dash, and its later items are
  // indented two spaces to line up.
  EXPECT_EQ(encode(Seq{"a", Seq{"b", "c"}, NewMap()}), "- a\n- - b\n  - c\n- {}\n");
  // An empty sequence as an item keeps its own line.
  std::string text = encode(Seq{Seq{}, "x"});
  EXPECT_EQ(text, "- []\n- x\n");
  YAML::Node n = YAML::Load(text);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].size(), 0u);
  EXPECT_EQ(n[1].as<std::string>(), "x");
}

TEST(Layout, CommentsAboveNestedItems) {
  // Here a Commented value is an item of a sequence that is itself an item.
  Seq inner{Commented("first", "a"), Commented("second\nline", NewMap()->Set("k", "v"))};
  auto m = NewMap();
  m->Set("groups", Seq{inner});
  std::string text = encode(m);
  // The first item's comment follows the outer "- " on the same line, because that dash already
  // opens the nested sequence. A later item's comment lines go above it at the nested indent.
  EXPECT_EQ(text,
            "groups:\n"
            "  - # first\n"
            "    - a\n"
            "    # second\n"
            "    # line\n"
            "    - k: v\n");
  YAML::Node n = YAML::Load(text);
  EXPECT_EQ(n["groups"][0][0].as<std::string>(), "a");
  EXPECT_EQ(n["groups"][0][1]["k"].as<std::string>(), "v");
}

TEST(Layout, CommentTextCannotStartALineOfContent) {
  // Comments carry names from the user's configuration.
  std::string note = "tag a\rinjected: 1\r\nb\u2028c: 2\u0085d\x01\te\xff";
  auto doc = NewMap();
  doc->Set("groups", Seq{Commented(note, "g")});
  std::string text = encode(doc);
  // Each line break starts a new "# " line, and \r\n counts as one break. The control byte and the
  // 0xff byte become U+FFFD, while the tab is kept. Because of this, no part of the comment can
  // begin an uncommented line.
  EXPECT_EQ(text,
            "groups:\n"
            "  # tag a\n"
            "  # injected: 1\n"
            "  # b\n"
            "  # c: 2\n"
            "  # d\uFFFD\te\uFFFD\n"
            "  - g\n");
  YAML::Node n = YAML::Load(text);
  // One key after loading proves that "injected: 1" stayed inside a comment.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n["groups"][0].as<std::string>(), "g");
}

// ---- errors ----------------------------------------------------------------------------

TEST(Errors, UnsupportedPlacementsFailWithoutText) {
  struct Case {
    Value value;
    std::string error;
  };
  auto withFlowMap = NewMap();
  withFlowMap->Set("list", FlowSeq{"a", NewMap()->Set("x", 1)});
  auto withComment = NewMap();
  withComment->Set("c", Commented("note", 1));
  // Only scalars may be FlowSeq items, and a Commented value is only accepted as an item of a
  // block Seq. Anywhere else it is reported as an unsupported scalar. Types in the messages are
  // named as yamlx.X, and an error nested several levels deep still fails the whole encode.
  const Case cases[] = {
      {withFlowMap, "yamlx: FlowSeq only supports scalar items, got yamlx.Map"},
      {FlowSeq{Seq{1}}, "yamlx: FlowSeq only supports scalar items, got yamlx.Seq"},
      {FlowSeq{FlowSeq{1}}, "yamlx: FlowSeq only supports scalar items, got yamlx.FlowSeq"},
      {FlowSeq{Commented("c", 1)}, "yamlx: unsupported scalar type yamlx.Commented"},
      {withComment, "yamlx: unsupported scalar type yamlx.Commented"},
      {Commented("top", 1), "yamlx: unsupported scalar type yamlx.Commented"},
      {Seq{"ok", Seq{NewMap()->Set("deep", FlowSeq{Seq{1}})}},
       "yamlx: FlowSeq only supports scalar items, got yamlx.Seq"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = EncodeToString(c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// ---- round trip ---------------------------------------------------------------------------

// Pieces that exercise every quoting rule when strung together.
const std::vector<std::string> kPieces = {
    "a",      "Z",      "0",      "1",      "9",    ".",    "-",   "+",  "_",  ":",   " ",  "#",
    "'",      "\"",     "\\",     "\t",     "\n",   "\r",   "e",   "p",  "x",  "[",   "]",  "{",
    "}",      ",",      "?",      "!",      "&",    "*",    "|",   ">",  "%",  "@",   "`",  "~",
    "yes",    "No",     "null",   "true",   "inf",  "nan",  "0x",  "0o", "0b", "é",   "я",  "🚀",
    "\u00a0", "\u0085", "\u2028", "\ufeff", "\x01", "\x7f", "...", "<<", "y",  "1e5", "1_0"};

// Values come from a std::mt19937 seeded by the caller, so a failing seed rebuilds the same
// document.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string text() {
    std::string s;
    // Between 0 and 5 pieces are joined, so empty strings and repeated map keys both occur.
    int n = pick(0, 5);
    for (int i = 0; i < n; ++i)
      s += kPieces[static_cast<std::size_t>(pick(0, static_cast<int>(kPieces.size()) - 1))];
    return s;
  }

  Value scalar() {
    switch (pick(0, 7)) {
      case 0: return Value();
      case 1: return Value(pick(0, 1) == 1);
      // Each mt19937 output is below 2^32, so the difference of two outputs covers both signs.
      case 2: return Value(static_cast<std::int64_t>(rng_()) - static_cast<std::int64_t>(rng_()));
      case 3: return Value(static_cast<std::uint64_t>(rng_()) << 20);
      case 4:
        // A 32-bit integer scaled by 2^-60 to 2^60 is exactly representable, so an exact read-back
        // can be required. The values range from tiny fractions up to about 2^92.
        return Value(std::ldexp(static_cast<double>(rng_()), pick(-60, 60)) *
                     (pick(0, 1) ? 1 : -1));
      // This decimal text is emitted verbatim and compared as the scalar's text on reading.
      case 5: return Value(Raw{std::to_string(pick(0, 1000))});
      default: return Value(text());
    }
  }

  Value value(int depth) {
    // Past depth 3 only scalars are produced, which bounds nesting. Kinds 0 and 4 both fall
    // through to a scalar.
    int kind = depth > 3 ? 0 : pick(0, 4);
    if (kind == 1) return map(depth);
    if (kind == 2) {
      Seq s;
      int n = pick(1, 4);
      for (int i = 0; i < n; ++i) {
        Value item = value(depth + 1);
        // Commented is only applied to Seq items, since the encoder rejects it everywhere else.
        if (pick(0, 3) == 0) item = Commented(text(), item);
        s.items.push_back(item);
      }
      return s;
    }
    if (kind == 3) {
      FlowSeq f;
      int n = pick(1, 4);
      // FlowSeq gets only scalars, because any other item is an encoding error.
      for (int i = 0; i < n; ++i) f.items.push_back(scalar());
      return f;
    }
    return scalar();
  }

  MapPtr map(int depth) {
    auto m = NewMap();
    int n = pick(1, 5);
    // Set skips null and empty values and replaces repeated keys, so the map may hold fewer
    // entries than n. For that reason the check compares against Len and KeyAt rather than n.
    for (int i = 0; i < n; ++i) m->Set(text(), value(depth + 1));
    return m;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937 rng_;
};

// This forward declaration lets expectSameString and expectSame recurse into each other.
void expectSame(const Value& v, const YAML::Node& n, const std::string& where);

void expectSameString(const std::string& s, const YAML::Node& n, const std::string& where) {
  ASSERT_TRUE(n.IsScalar()) << where;
  EXPECT_EQ(n.as<std::string>(), s) << where;
  // yaml-cpp tags a plain scalar "?" and a quoted one "!". Only a plain string must be checked for
  // resolving as null, a bool or a number.
  if (n.Tag() == "?") {
    EXPECT_FALSE(resolvesAsNonString(n)) << where << " plain: " << s;
  }
}

// ASSERT failures inside these helpers only return from the helper, so the caller checks
// HasFailure afterwards.
void expectSame(const Value& v, const YAML::Node& n, const std::string& where) {
  const auto& var = v.variant();
  if (std::holds_alternative<std::monostate>(var)) {
    EXPECT_TRUE(n.IsNull()) << where;
  } else if (const bool* b = std::get_if<bool>(&var)) {
    EXPECT_EQ(n.as<bool>(), *b) << where;
  } else if (const auto* i = std::get_if<std::int64_t>(&var)) {
    EXPECT_EQ(n.as<std::int64_t>(), *i) << where;
  } else if (const auto* u = std::get_if<std::uint64_t>(&var)) {
    EXPECT_EQ(n.as<std::uint64_t>(), *u) << where;
  } else if (const double* d = std::get_if<double>(&var)) {
    EXPECT_EQ(n.as<double>(), *d) << where;
  } else if (const auto* s = std::get_if<std::string>(&var)) {
    expectSameString(*s, n, where);
  } else if (const Raw* r = std::get_if<Raw>(&var)) {
    // Raw text is not interpreted when read back; it only needs to match the scalar's text.
    EXPECT_EQ(n.as<std::string>(), r->text) << where;
  } else if (const auto* m = std::get_if<MapPtr>(&var)) {
    ASSERT_TRUE(n.IsMap()) << where;
    ASSERT_EQ(n.size(), (*m)->Len()) << where;
    std::size_t k = 0;
    // This check relies on yaml-cpp iterating map entries in document order and on KeyAt and
    // ValueAt following insertion order.
    for (auto it = n.begin(); it != n.end(); ++it, ++k) {
      expectSameString((*m)->KeyAt(k), it->first, where + "/key");
      expectSame((*m)->ValueAt(k), it->second, where + "/" + (*m)->KeyAt(k));
    }
  } else {
    const std::vector<Value>* items = nullptr;
    if (const Seq* seq = std::get_if<Seq>(&var)) items = &seq->items;
    if (const FlowSeq* flow = std::get_if<FlowSeq>(&var)) items = &flow->items;
    if (const Commented* c = std::get_if<Commented>(&var)) {
      // A comment cannot be seen by the reader, so the wrapped value is compared against the same
      // node.
      expectSame(*c->value, n, where + "/commented");
      return;
    }
    // Seq and FlowSeq both load as sequences and are checked the same way.
    ASSERT_NE(items, nullptr);
    ASSERT_TRUE(n.IsSequence()) << where;
    ASSERT_EQ(n.size(), items->size()) << where;
    for (std::size_t k = 0; k < items->size(); ++k) {
      expectSame((*items)[k], n[k], where + "[" + std::to_string(k) + "]");
    }
  }
}

TEST(RoundTrip, RandomDocumentsReadBackValueForValue) {
  for (unsigned seed = 1; seed <= 1000; ++seed) {
    Generator gen(seed);
    MapPtr doc = gen.map(0);
    Result<std::string> text = EncodeToString(doc);
    // gtest builds the streamed message only when the assertion fails, so error() is only called
    // when there is no value.
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    YAML::Node n;
    try {
      n = YAML::Load(*text);
    } catch (const YAML::Exception& e) {
      FAIL() << "seed " << seed << ": " << e.what() << "\n" << *text;
    }
    expectSame(doc, n, "seed " + std::to_string(seed));
    // The loop stops at the first failing seed and prints its document, so one bug does not repeat
    // across a thousand seeds.
    if (HasFailure()) {
      ADD_FAILURE() << "document:\n" << *text;
      return;
    }
  }
}

}  // namespace
}  // namespace tev::yamlx
