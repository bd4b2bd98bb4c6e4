/*
 * Tests the YAML layer between profile text and the core: ParseYamlMap turns text into a
 * string-keyed map node or returns an error whose text starts with a fixed prefix, and EncodeYaml
 * writes a node back out. StringValue, StringNode, PlainScalarIsString and WithKey read, build and
 * edit values. Most tests round-trip a document: parse it, encode it, parse it again, then compare
 * the string view of a value and check that a second encode gives the same text. The parse and
 * encode helpers record a failure with the error text instead of throwing, so a loop over cases
 * keeps going after one bad result.
 */
#include "core/clash/yaml_doc.h"

#include <gtest/gtest.h>

namespace tev::clash {
namespace {

// On failure this returns an empty map node so callers can still index into it; the EXPECT has
// already failed the test with the error text, and the ternary keeps error() from being read on a
// success.
YAML::Node parse(const std::string& text) {
  Result<YAML::Node> doc = ParseYamlMap(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Text());
  return doc ? *doc : YAML::Node(YAML::NodeType::Map);
}

// value_or("") gives an empty string on failure, after the EXPECT has reported why, so a later
// text comparison fails with a clear message rather than crashing.
std::string encode(const YAML::Node& doc) {
  Result<std::string> text = EncodeYaml(doc);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Text());
  return text.value_or("");
}

// Valid input: multi-byte UTF-8 comes back unchanged as a string, and an empty or comment-only
// document parses as an empty map (size 0, IsMap true). A leading byte-order mark, tabs, CRLF and
// a NEL character are accepted, so both keys are still counted.
TEST(ParseYamlMap, AcceptsMappingsAndEmptyDocuments) {
  EXPECT_EQ(StringValue(parse("a: \"\xe2\x82\xac \xf0\x9f\x94\x97 \xd0\xaf\"\n")["a"]),
            "\xe2\x82\xac \xf0\x9f\x94\x97 \xd0\xaf");
  EXPECT_EQ(parse("").size(), 0u);
  EXPECT_EQ(parse("# only a comment\n").size(), 0u);
  EXPECT_TRUE(parse("").IsMap());
  EXPECT_EQ(parse("a: 1\nb: [x]\n").size(), 2u);
  EXPECT_EQ(parse("\xef\xbb\xbf"
                  "a:\t1\r\nb: \xc2\x85\n")
                .size(),
            2u);  // BOM, tab, CR, NEL
}

// Each refusal is checked by prefix, so a case pins the start of the message and any line or byte
// number in it, but not the detail that follows.
TEST(ParseYamlMap, RefusesWhatIsNotAStringKeyedMapping) {
  using namespace std::string_literals;
  struct {
    std::string text;
    // Byte offsets count from 0 in the input: in "a: caf" followed by the bad byte, the a, colon,
    // space, c, a and f take indexes 0 to 5, so the bad byte is at 6.
    const char* wantPrefix;
  } cases[] = {
      {"<html><body>502 Bad Gateway</body></html>", "yaml: line 1: cannot unmarshal !!str"},
      {"- a\n- b\n", "yaml: line 1: cannot unmarshal !!seq"},
      {"just text", "yaml: line 1: cannot unmarshal !!str"},
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"[a]: 1\n", "yaml: line 1: invalid map key"},
      {"a: [1, 2\n", "yaml-cpp: error at line"},
      {"a: *missing\n", "yaml-cpp: error at line"},
      // The core reads Unicode text only.
      {"a: caf\xe9\n", "yaml: invalid UTF-8 at byte 6"},
      {"a: \xc0\xaf\n", "yaml: invalid UTF-8 at byte 3"},          // overlong "/"
      {"a: \xed\xa0\x80\n", "yaml: invalid UTF-8 at byte 3"},      // a surrogate
      {"a: \xf4\x90\x80\x80\n", "yaml: invalid UTF-8 at byte 3"},  // above U+10FFFF
      {"a: x\xe2\x82", "yaml: invalid UTF-8 at byte 4"},           // cut short
      {"\xfe\xff\0a\0:\0 \0"
       "1"s,
       "yaml: invalid UTF-8 at byte 0"},  // UTF-16
      {"a\0:\0"
       "1"s,
       "yaml: control characters are not allowed (byte 1)"},
      {"a: \"x\x01\"\n", "yaml: control characters are not allowed (byte 5)"},
      {"a: \xc2\x9b\n", "yaml: control characters are not allowed (byte 3)"},
      {"a: \xef\xbf\xbf\n", "yaml: control characters are not allowed (byte 3)"},
      {"a: x\xef\xb7\x90\n", "yaml: control characters are not allowed (byte 4)"},  // U+FDD0
      {"a: \xf1\xbf\xbf\xbf\n", "yaml: control characters are not allowed (byte 3)"},
  };
  // The ASSERT stops a case before error() is read on a successful result, and the streamed text
  // names the input that was let through.
  for (const auto& c : cases) {
    Result<YAML::Node> doc = ParseYamlMap(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    // rfind with position 0 can only match at index 0, so this is a starts-with test: a result of
    // 0 means the message begins with wantPrefix.
    EXPECT_EQ(doc.error().Text().rfind(c.wantPrefix, 0), 0u) << doc.error().Text();
  }
}

// The first list resolves to null, bool, int, float or the merge key, so PlainScalarIsString is
// false for each. The second list stays text: yes and on, partial numbers such as 0x and 1e, IP
// addresses, dates and lone signs.
TEST(PlainScalarIsString, FollowsTheCoreResolver) {
  for (const char* s : {"",    "~",       "null", "NULL",  "true",  "False", "123",
                        "-7",  "+1_000",  "0x1F", "0o17",  "0b101", "1.5",   ".5",
                        "1e3", "-2.5E-3", ".inf", "-.Inf", ".nan",  "<<",    "0123"}) {
    EXPECT_FALSE(PlainScalarIsString(s)) << s;
  }
  for (const char* s : {"abc", "yes", "on", "1.2.3.4", "2001:db8::1", "0x", "1e", "DIRECT", "1,2",
                        "+", "-", "..", "2024-01-31", "true story"}) {
    EXPECT_TRUE(PlainScalarIsString(s)) << s;
  }
}

// Quoted scalars that look like numbers, booleans or nulls must come back
// as strings, or a password "0123" would reach the core as the number 83.
TEST(EncodeYaml, QuotedScalarsStayStrings) {
  // Every value is quoted or a block literal, so StringValue yields a string before encoding. The
  // list includes the empty string, the merge key and texts that would otherwise resolve as
  // numbers, booleans or null.
  const char* values[] = {"\"123456\"", "'0123'",  "\"true\"", "'yes'",    "\"~\"",
                          "\"null\"",   "\"1e3\"", "\"0x1F\"", "\"\"",     "'.inf'",
                          "\"<<\"",     "'-1'",    "\"on\"",   "|\n  42\n"};
  for (const char* v : values) {
    YAML::Node doc = parse(std::string("key: ") + v + "\n");
    std::optional<std::string> before = StringValue(doc["key"]);
    ASSERT_TRUE(before.has_value()) << v;
    // Encoding must add quotes wherever a plain form would change the type; otherwise the
    // re-parsed StringValue would be empty or different.
    std::string text = encode(doc);
    YAML::Node again = parse(text);
    EXPECT_EQ(StringValue(again["key"]), before) << v << " written as " << text;
    // Written twice, the text no longer changes.
    EXPECT_EQ(encode(again), text) << v;
  }
}

// Unquoted ints, bools, null and floats are written back without added quotes, and keys keep their
// source order (zeta stays before alpha), so the output is not sorted.
TEST(EncodeYaml, PlainValuesKeepTheirTypeAndKeysTheirOrder) {
  YAML::Node doc = parse("zeta: 1\nport: 7890\nflag: true\nnothing: ~\nname: plain\nalpha: 1.5\n");
  std::string text = encode(doc);
  EXPECT_EQ(text, "zeta: 1\nport: 7890\nflag: true\nnothing: ~\nname: plain\nalpha: 1.5\n");
  YAML::Node again = parse(text);
  // StringValue is nullopt for a plain number or boolean, which is how these checks tell a kept
  // type from a string.
  EXPECT_FALSE(StringValue(again["port"]).has_value());
  EXPECT_FALSE(StringValue(again["flag"]).has_value());
  EXPECT_EQ(StringValue(again["name"]), "plain");
}

// An anchored flow map is pulled in with a merge key and also reused as a bare alias. The output
// must still contain an anchor, a merge of an alias and the same flow text.
TEST(EncodeYaml, KeepsAnchorsAliasesAndFlowStyle) {
  YAML::Node doc = parse(
      "base: &common {type: select, proxies: [a, \"1\"]}\n"
      "groups:\n"
      "  - <<: *common\n"
      "    name: G1\n"
      "  - *common\n");
  std::string text = encode(doc);
  EXPECT_NE(text.find("&"), std::string::npos) << text;
  EXPECT_NE(text.find("<<: *"), std::string::npos) << text;
  EXPECT_NE(text.find("{type: select, proxies: [a, \"1\"]}"), std::string::npos) << text;
  YAML::Node again = parse(text);
  // groups[1] is the bare alias, so its proxies list is the anchored one; index 1 is the quoted
  // "1", which must still be a string.
  EXPECT_EQ(StringValue(again["groups"][1]["proxies"][1]), "1");
}

// `levels` lists, each holding the one before five times: a small text
// whose naive expansion grows as 10 * 5^levels.
std::string aliasTower(int levels) {
  // A ten-element base list; the quoted "1" lets the test check that quoting survives inside
  // aliased data.
  std::string text = "l0: &l0 [a, \"1\", b, c, d, e, f, g, h, i]\n";
  // Each further level holds five aliases to the previous anchor; with levels = 3 the text holds
  // l0, l1 and l2, and l2 names *l1 five times.
  for (int i = 1; i < levels; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev + ", " + prev +
            ", " + prev + ", " + prev + ", " + prev + "]\n";
  }
  return text;
}

// An alias bomb is refused as the core refuses it, at once (its expansion
// is counted, never made); aliases used in moderation stay, and writing
// them keeps them aliases.
TEST(ParseYamlMap, AliasBombsAreRefusedAndModestAliasesKept) {
  for (int levels : {8, 30}) {
    SCOPED_TRACE(levels);
    Result<YAML::Node> bomb = ParseYamlMap(aliasTower(levels));
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().Text(), "yaml: document contains excessive aliasing");
  }
  // Three levels parse. The encoded text must stay under twice the input size, which holds only if
  // the aliases are written as aliases and not expanded inline; the quoted "1" must also survive.
  std::string text = aliasTower(3);
  YAML::Node doc = parse(text);
  std::string out = encode(doc);
  EXPECT_LT(out.size(), text.size() * 2);
  EXPECT_NE(out.find("\"1\""), std::string::npos);
  EXPECT_TRUE(ParseYamlMap(aliasTower(4)));  // 6,250 nodes from 4 lists: still a profile
}

// A !!str tag on plain text is dropped, and on 5 it is replaced by quotes. A custom tag is kept,
// and !!int on a quoted "5" keeps the tag with the value written plain. The odd tag is written in
// verbatim form with the missing value as ~, and encoding that output again gives the same text.
TEST(EncodeYaml, TagsSurviveAndStrTagsGoWhereNotNeeded) {
  // yaml-cpp reads "!a!b: y" as the tag "!a!b:" on a key "y".
  YAML::Node doc = parse("a: !!str X\nb: !!str 5\nc: !foo x\nd: !!int \"5\"\n!a!b: y\n");
  std::string text = encode(doc);
  EXPECT_EQ(text, "a: X\nb: \"5\"\nc: !foo x\nd: !!int 5\n!<!a!b:> y: ~\n");
  EXPECT_EQ(encode(parse(text)), text);
}

// A lone CR is a line break in YAML; yaml-cpp alone would take it for text.
TEST(ParseYamlMap, LoneCarriageReturnsBreakLines) {
  // The input mixes a lone CR, a CRLF and a trailing CR, plus an escaped CR inside a double-quoted
  // value, which must stay a character and not a break.
  YAML::Node doc = parse("a: 1\rb: two\r\nc: \"x\\ry\"\r");
  EXPECT_EQ(doc.size(), 3u);
  EXPECT_EQ(StringValue(doc["b"]), "two");
  EXPECT_EQ(StringValue(doc["c"]), "x\ry");
  // The output uses LF breaks only and writes c's CR as an escape, so it survives another parse.
  std::string text = encode(doc);
  EXPECT_EQ(text, "a: 1\nb: two\nc: \"x\\ry\"\n");
  EXPECT_EQ(StringValue(parse(text)["c"]), "x\ry");
}

// StringNode values are written quoted only when the plain form would read as a number, a boolean
// or an empty value; a comma-separated rule text stays plain.
TEST(StringNode, AmbiguousTextsAreWrittenQuoted) {
  YAML::Node doc(YAML::NodeType::Map);
  doc["a"] = StringNode("123");
  doc["b"] = StringNode("DOMAIN,example.com,DIRECT");
  doc["c"] = StringNode("true");
  doc["d"] = StringNode("");
  std::string text = encode(doc);
  EXPECT_EQ(text, "a: \"123\"\nb: DOMAIN,example.com,DIRECT\nc: \"true\"\nd: \"\"\n");
}

// WithKey returns a new document. An existing key keeps its position and gets the new value,
// aliased nodes elsewhere still share one anchor (renumbered &1 and *1 on output), and a key that
// is absent is appended at the end.
TEST(WithKey, ReplacesInPlaceAppendsNewKeysAndKeepsSharedNodes) {
  YAML::Node doc = parse("a: &x [1, 2]\nrules: [old]\nb: *x\n");
  YAML::Node seq(YAML::NodeType::Sequence);
  seq.push_back(StringNode("MATCH,DIRECT"));
  YAML::Node replaced = WithKey(doc, "rules", seq);
  EXPECT_EQ(encode(replaced), "a: &1 [1, 2]\nrules:\n  - MATCH,DIRECT\nb: *1\n");
  // The original document is not changed.
  EXPECT_EQ(StringValue(doc["rules"][0]), "old");
  YAML::Node appended = WithKey(parse("a: 1\n"), "rules", seq);
  EXPECT_EQ(encode(appended), "a: 1\nrules:\n  - MATCH,DIRECT\n");
}

}  // namespace
}  // namespace tev::clash
