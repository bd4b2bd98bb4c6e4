/*
 * Tests the clash rule handling through its public calls: the line and list checks, the add/delete
 * overlay algebra, reading rules from a parsed YAML root, the reference check between rules,
 * groups, proxies and providers, the rule form's type table and builder, the policy list, the
 * per-profile overlay file, runtime rule assembly and the storage lock. Table tests run one call
 * per case and compare either the result or the exact error text. Fixture tests build profiles on
 * disk through ProfileDir, so each overlay or working file must be written before the load or
 * build that reads it.
 */
#include "core/clash/rules.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "core/clash/yaml_doc.h"
#include "profile_fixture.h"

namespace tev::clash {
namespace {

using namespace std::string_literals;
using Rules = std::vector<std::string>;
using test::ProfileDir;
using test::ProfileWithRules;
using tev::test::ReadText;
using tev::test::WriteText;

// Parses text as a YAML map for a test. A parse failure is recorded as a non-fatal failure that
// shows the text, and an empty map is returned so the calling check still gets a valid node.
YAML::Node doc(const std::string& text) {
  Result<YAML::Node> d = ParseYamlMap(text);
  EXPECT_TRUE(d) << text;
  return d ? *d : YAML::Node(YAML::NodeType::Map);
}

// --- the line check ------------------------------------------------------------

TEST(SanitizeRuleLine, Table) {
  // In an accepted case want is the normalised line; in a rejected case it is the exact error
  // text.
  struct {
    std::string in;
    std::string want;  // the accepted line, or the error text
    bool ok;
  } cases[] = {
      // Every type of the form, as the form writes it and as a user types it.
      {"DOMAIN,www.example.com,DIRECT", "DOMAIN,www.example.com,DIRECT", true},
      {" domain-suffix , example.com , Proxy ", "DOMAIN-SUFFIX,example.com,Proxy", true},
      {"domain-keyword,google,REJECT", "DOMAIN-KEYWORD,google,REJECT", true},
      {"GEOSITE,geolocation-cn,DIRECT", "GEOSITE,geolocation-cn,DIRECT", true},
      {"RULE-SET,reject,REJECT", "RULE-SET,reject,REJECT", true},
      {"IP-CIDR,1.1.1.1/32,DIRECT,no-resolve", "IP-CIDR,1.1.1.1/32,DIRECT,no-resolve", true},
      {"ip-cidr6,2001:db8::/32,DIRECT", "IP-CIDR6,2001:db8::/32,DIRECT", true},
      {"GEOIP,CN,DIRECT", "GEOIP,CN,DIRECT", true},
      {"PROCESS-NAME,chrome.exe,DIRECT", "PROCESS-NAME,chrome.exe,DIRECT", true},
      {"PROCESS-PATH,C:\\Program Files\\chrome.exe,DIRECT",
       "PROCESS-PATH,C:\\Program Files\\chrome.exe,DIRECT", true},
      {"PROCESS-PATH-REGEX,.*chrome\\.exe,DIRECT", "PROCESS-PATH-REGEX,.*chrome\\.exe,DIRECT",
       true},
      {"DST-PORT,443,DIRECT", "DST-PORT,443,DIRECT", true},
      {"SRC-PORT,7890,DIRECT", "SRC-PORT,7890,DIRECT", true},
      {"SRC-IP-CIDR,192.168.1.0/24,DIRECT", "SRC-IP-CIDR,192.168.1.0/24,DIRECT", true},
      {"IN-PORT,7890,DIRECT", "IN-PORT,7890,DIRECT", true},
      {"IN-TYPE,SOCKS,DIRECT", "IN-TYPE,SOCKS,DIRECT", true},
      {"NETWORK,tcp,DIRECT", "NETWORK,tcp,DIRECT", true},
      {"UID,1000,DIRECT", "UID,1000,DIRECT", true},
      {"match, DIRECT", "MATCH,DIRECT", true},
      {"UNKNOWN-TYPE,x,DIRECT", "UNKNOWN-TYPE,x,DIRECT", true},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT", "AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT",
       true},
      {"NOT,((DOMAIN,a.com))", "NOT,((DOMAIN,a.com))", true},
      {"SUB-RULE,(NETWORK,tcp),sub", "SUB-RULE,(NETWORK,tcp),sub", true},
      {"DOMAIN,a.com,DIRECT\n", "DOMAIN,a.com,DIRECT", true},  // outer white space only
      {"DOMAIN,пример.рф,DIRECT", "DOMAIN,пример.рф,DIRECT", true},
      // Missing fields and bad policies.
      {"", "правило не может быть пустым", false},
      {"  \t ", "правило не может быть пустым", false},
      {"DOMAIN", "DOMAIN: формат правила должен быть минимум тип,содержимое,политика", false},
      {"DOMAIN,a.com", "DOMAIN: формат правила должен быть минимум тип,содержимое,политика", false},
      {"DOMAIN,a.com,", "неверный формат правила, есть пустой сегмент: DOMAIN,a.com,", false},
      {"DOMAIN,a.com, ", "неверный формат правила, есть пустой сегмент: DOMAIN,a.com,", false},
      {",a.com,DIRECT", "неверный формат правила, есть пустой сегмент: ,a.com,DIRECT", false},
      {"MATCH", "правило MATCH должно иметь вид MATCH,политика", false},
      {"MATCH,DIRECT,extra", "правило MATCH должно иметь вид MATCH,политика", false},
      {"AND", "AND: неполная структура правила", false},
      {"or", "OR: неполная структура правила", false},
      // Injection attempts: extra commas and line breaks inside a field.
      {"DOMAIN,a.com,,DIRECT", "неверный формат правила, есть пустой сегмент: DOMAIN,a.com,,DIRECT",
       false},
      {"DOMAIN,a.com,DIRECT,,REJECT",
       "неверный формат правила, есть пустой сегмент: DOMAIN,a.com,DIRECT,,REJECT", false},
      {"DOMAIN,a.com\nMATCH,REJECT,DIRECT",
       "неверный формат правила, недопустимый управляющий символ: "
       "\"DOMAIN,a.com\\nMATCH,REJECT,DIRECT\"",
       false},
      {"DOMAIN,a.com,DIRECT\r\n- MATCH,REJECT",
       "неверный формат правила, недопустимый управляющий символ: "
       "\"DOMAIN,a.com,DIRECT\\r\\n- MATCH,REJECT\"",
       false},
      {"DOMAIN,a\0b.com,DIRECT"s,
       "неверный формат правила, недопустимый управляющий символ: \"DOMAIN,a\\x00b.com,DIRECT\"",
       false},
      {"DOMAIN,exam\xf1le.com,DIRECT",
       "неверный формат правила, недопустимая последовательность UTF-8: "
       "\"DOMAIN,exam\\xf1le.com,DIRECT\"",
       false},
      {"DOMAIN,a.com\U0007ffffx,DIRECT",
       "неверный формат правила, недопустимый управляющий символ: "
       "\"DOMAIN,a.com\\U0007ffffx,DIRECT\"",
       false},
      {"DOMAIN,a.com\uffffx,DIRECT",
       "неверный формат правила, недопустимый управляющий символ: \"DOMAIN,a.com\\uffffx,DIRECT\"",
       false},
      {"DOMAIN,a\tb,DIRECT",
       "неверный формат правила, недопустимый управляющий символ: \"DOMAIN,a\\tb,DIRECT\"", false},
      {"DOMAIN,a.com\u2028x,DIRECT",
       "неверный формат правила, недопустимый управляющий символ: \"DOMAIN,a.com\\u2028x,DIRECT\"",
       false},
  };
  // The cases show what the check does: it trims each field, upper-cases only the type, and keeps
  // unknown types and logical rules as written. It refuses empty segments, too few fields, a MATCH
  // line with other than one policy, and any control character or bad UTF-8, quoting the whole
  // input with escapes.
  for (const auto& c : cases) {
    Result<std::string> got = SanitizeRuleLine(c.in);
    if (c.ok) {
      // gtest evaluates a streamed message only when the assertion fails, so got.error() is read
      // only when got holds an error.
      ASSERT_TRUE(got) << QuoteString(c.in) << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << QuoteString(c.in);
      // An accepted line fed back in must come out unchanged, so sanitising is idempotent.
      // value_or("") turns a rejection into a plain mismatch instead of an abort.
      EXPECT_EQ(SanitizeRuleLine(*got).value_or(""), *got) << "not stable: " << *got;
    } else {
      // *got is streamed only on failure, and that happens only when got holds a value.
      ASSERT_FALSE(got) << QuoteString(c.in) << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.want) << QuoteString(c.in);
    }
  }
}

// The list check sanitises every line and stops at the first bad one. With "DOMAIN" second and a
// bare "MATCH" third, only the DOMAIN error is reported. An empty list is accepted.
TEST(SanitizeRuleList, FirstBadLineWins) {
  Result<Rules> ok = SanitizeRuleList({" match , x", "geoip,cn,DIRECT"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Rules{"MATCH,x", "GEOIP,cn,DIRECT"}));
  Result<Rules> bad = SanitizeRuleList({"MATCH,x", "DOMAIN", "MATCH"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "DOMAIN: формат правила должен быть минимум тип,содержимое,политика");
  EXPECT_TRUE(SanitizeRuleList({}));
}

// Only the white space around fields is dropped and only the first field is upper-cased, so "
// domain , A.com , proxy " becomes "DOMAIN,A.com,proxy". Nothing is rejected here: "" stays "" and
// " , " becomes ",".
TEST(NormalizeRule, TrimsFieldsAndUpperCasesTheTypeOnly) {
  EXPECT_EQ(NormalizeRule(" domain , A.com , proxy "), "DOMAIN,A.com,proxy");
  EXPECT_EQ(NormalizeRule(""), "");
  EXPECT_EQ(NormalizeRule(" , "), ",");
}

// --- overlay algebra ---------------------------------------------------------------

TEST(ApplyRuleOverlay, Algebra) {
  // The subscription rules that every case below starts from.
  const Rules sub = {"DOMAIN,a.com,PROXY", "GEOIP,CN,DIRECT", "MATCH,PROXY"};
  // want is ApplyRuleOverlay with add and del; wantDeleteOnly is ApplyDeleteOnly with del alone,
  // which never uses add.
  struct {
    const char* name;
    Rules add, del, want, wantDeleteOnly;
  } cases[] = {
      {"nothing", {}, {}, sub, sub},
      {"add goes first in its order, as written",
       {"b", "a"},
       {},
       {"b", "a", "DOMAIN,a.com,PROXY", "GEOIP,CN,DIRECT", "MATCH,PROXY"},
       sub},
      {"delete matches normalised forms",
       {},
       {" domain , a.com , PROXY "},
       {"GEOIP,CN,DIRECT", "MATCH,PROXY"},
       {"GEOIP,CN,DIRECT", "MATCH,PROXY"}},
      {"delete is case sensitive beyond the type", {}, {"DOMAIN,A.COM,PROXY"}, sub, sub},
      {"one rule in both lists is there once, at the top",
       {"GEOIP,CN,DIRECT"},
       {"GEOIP,CN,DIRECT"},
       {"GEOIP,CN,DIRECT", "DOMAIN,a.com,PROXY", "MATCH,PROXY"},
       {"DOMAIN,a.com,PROXY", "MATCH,PROXY"}},
      {"add is neither filtered nor de-duplicated",
       {"x", "x", "DOMAIN,a.com,PROXY"},
       {"x", "DOMAIN,a.com,PROXY"},
       {"x", "x", "DOMAIN,a.com,PROXY", "GEOIP,CN,DIRECT", "MATCH,PROXY"},
       {"GEOIP,CN,DIRECT", "MATCH,PROXY"}},
      {"deleting what is not there changes nothing", {}, {"DOMAIN,zzz,PROXY"}, sub, sub},
  };
  // The cases fix the rule: add lines go first, verbatim and in order, then come the subscription
  // lines whose normalised form is not among the normalised delete lines. So a rule that is both
  // added and deleted appears once, at the top, because delete only filters subscription lines.
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyRuleOverlay(sub, c.add, c.del), c.want) << c.name;
    // Normalising upper-cases only the type, so "a,b,c" and "A,b,c" both become "A,b,c", and one
    // delete entry removes both of them.
    EXPECT_EQ(ApplyDeleteOnly(sub, c.del), c.wantDeleteOnly) << c.name;
  }
  // Duplicates in the subscription all go with one delete entry.
  EXPECT_EQ(ApplyDeleteOnly({"a,b,c", "x,y,z", "A,b,c"}, {"a,b,c"}), Rules{"x,y,z"});
}

// Only string entries are kept: 42, true, null, a map and a nested list are dropped, while the
// quoted "7" stays. A rules value that is a plain string, null or missing gives an empty list.
TEST(ExtractRulesFromRootPublic, TakesOnlyStringEntries) {
  EXPECT_EQ(ExtractRulesFromRootPublic(doc("rules: [\"MATCH,DIRECT\", 42, true, ~, {a: 1}, "
                                           "[x], 'DOMAIN,a,DIRECT', \"7\"]\n")),
            (Rules{"MATCH,DIRECT", "DOMAIN,a,DIRECT", "7"}));
  EXPECT_TRUE(ExtractRulesFromRootPublic(doc("rules: MATCH,DIRECT\n")).empty());
  EXPECT_TRUE(ExtractRulesFromRootPublic(doc("rules:\n")).empty());
  EXPECT_TRUE(ExtractRulesFromRootPublic(doc("a: 1\n")).empty());
}

// --- the reference check -----------------------------------------------------------

TEST(ValidateClashReferences, Table) {
  // One proxy, one proxy provider, one rule provider and two groups. G also names DIRECT,
  // REJECT-DROP, PASS and COMPAT, and H names GLOBAL, so the accepted cases show that these
  // built-in names need no definition. Each case appends its own rules key.
  const std::string head =
      "proxies:\n"
      "  - {name: node-a, type: ss, server: s, port: 1}\n"
      "proxy-providers:\n"
      "  prov: {type: http, url: 'http://127.0.0.1/p'}\n"
      "rule-providers:\n"
      "  ads: {type: http, behavior: domain, url: 'http://127.0.0.1/r'}\n"
      "proxy-groups:\n"
      "  - {name: G, type: select, proxies: [node-a, DIRECT, REJECT-DROP, PASS, COMPAT], use: "
      "[prov]}\n"
      "  - {name: H, type: select, proxies: [G, GLOBAL]}\n";
  // Lines that are malformed, non-string or blank are skipped rather than reported, and so is a
  // rules value that is a map. The policy is trimmed and matched case-sensitively, so " direct"
  // fails as "direct". The error quotes the raw rule.
  struct {
    std::string rules;  // appended to `head` as the rules list
    std::string want;   // empty: accepted
  } cases[] = {
      {"rules: [\"MATCH,G\", \"DOMAIN,a.com,node-a\", \"GEOIP,CN,DIRECT,no-resolve\"]", ""},
      {"rules: [\"RULE-SET,ads,REJECT\", \"RULE-SET,ads\"]", ""},
      {"rules: [\"AND,((DOMAIN,a.com),(NETWORK,UDP)),G\", \"SUB-RULE,(x),y\"]", ""},
      // A logical rule's target is its last field, and the core checks it.
      {"rules: [\"AND,((DOMAIN,a.com),(NETWORK,UDP)),Nowhere\"]",
       "правило [AND,((DOMAIN,a.com),(NETWORK,UDP)),Nowhere] ссылается на несуществующую "
       "группу/узел: Nowhere"},
      {"rules: [\"DOMAIN\", \"DOMAIN,a.com\", 42, \"  \"]", ""},
      {"rules: {a: b}", ""},
      {"rules: [\"match, Missing\"]",
       "правило [match, Missing] ссылается на несуществующую группу/узел: Missing"},
      {"rules: [\"DOMAIN,a.com,Missing\"]",
       "правило [DOMAIN,a.com,Missing] ссылается на несуществующую группу/узел: Missing"},
      {"rules: [\"DOMAIN,a.com, direct\"]",
       "правило [DOMAIN,a.com, direct] ссылается на несуществующую группу/узел: direct"},
      {"rules: [\"RULE-SET,nope,DIRECT\"]",
       "правило [RULE-SET,nope,DIRECT] ссылается на несуществующий rule-provider: nope"},
      {"rules: [\"RULE-SET,ads,Missing\"]",
       "правило [RULE-SET,ads,Missing] ссылается на несуществующую группу/узел: Missing"},
      // A proxy provider is not a target.
      {"rules: [\"DOMAIN,a.com,prov\"]",
       "правило [DOMAIN,a.com,prov] ссылается на несуществующую группу/узел: prov"},
  };
  // For RULE-SET the second field must be a rule provider and a third field, if present, must be a
  // group or node; "RULE-SET,ads" with no third field passes. The SUB-RULE case passes even though
  // y is defined nowhere.
  for (const auto& c : cases) {
    // head ends with a newline, so the rules key starts a new top-level line.
    Status s = ValidateClashReferences(doc(head + c.rules + "\n"));
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.rules << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.rules;
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

// proxies entries must name a proxy or group, and use entries a proxy provider. Two groups that
// name each other are accepted. A group without a name is reported as []. Non-map group entries,
// non-string members such as 7, and non-list sections are ignored.
TEST(ValidateClashReferences, DanglingGroupReferences) {
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"proxy-groups:\n  - {name: G, type: select, proxies: [ghost]}\n",
       "группа [G] ссылается на несуществующий узел/группу: ghost"},
      {"proxy-groups:\n  - {name: G, type: select, use: [nope]}\n",
       "группа [G]: use ссылается на несуществующий provider: nope"},
      {"proxies: [{name: n, type: ss, server: s, port: 1}]\nproxy-groups:\n  - {name: A, type: "
       "select, proxies: [B]}\n  - {name: B, type: select, proxies: [n, A]}\n",
       ""},
      {"proxy-groups:\n  - {type: select, proxies: [ghost]}\n",
       "группа [] ссылается на несуществующий узел/группу: ghost"},
      {"proxy-groups: [just-a-name, {name: G, type: select, proxies: [7]}]\n", ""},
      {"proxy-groups: x\nproxies: 3\n", ""},
  };
  for (const auto& c : cases) {
    Status s = ValidateClashReferences(doc(c.text));
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.text << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

// Input that fails to parse is reported with a fixed prefix followed by the yaml-cpp message.
// rfind(prefix, 0) == 0 tests for that prefix only, so the rest of the message is not checked.
// Empty input is accepted.
TEST(ValidateClashReferencesBytes, ReportsYamlErrors) {
  Status s = ValidateClashReferencesBytes("a: [1\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("ошибка формата YAML: yaml-cpp: error at line", 0), 0u);
  EXPECT_TRUE(ValidateClashReferencesBytes(""));
}

// --- the rule form ---------------------------------------------------------------------

TEST(RuleTypeTable, RowsInFormOrder) {
  std::vector<std::string> order;
  // Each row's label equals its value, its count starts at zero, it needs a policy, and it needs a
  // payload unless it is MATCH. Its example is value, payloadHint and DIRECT joined by commas
  // (plain "MATCH,DIRECT" for MATCH), and it must pass the line check.
  for (const RuleTypeOption& o : RuleTypeTable()) {
    order.push_back(o.value);
    EXPECT_EQ(o.label, o.value);
    EXPECT_EQ(o.count, 0);
    EXPECT_TRUE(o.needPolicy);
    EXPECT_EQ(o.needPayload, o.value != "MATCH") << o.value;
    EXPECT_TRUE(o.example.ends_with(",DIRECT")) << o.example;
    EXPECT_EQ(o.example,
              o.needPayload ? o.value + "," + o.payloadHint + ",DIRECT" : "MATCH,DIRECT");
    EXPECT_TRUE(SanitizeRuleLine(o.example)) << o.example;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "GEOSITE",
                                             "RULE-SET", "IP-CIDR", "IP-CIDR6", "GEOIP",
                                             "PROCESS-NAME", "PROCESS-PATH", "PROCESS-PATH-REGEX",
                                             "DST-PORT", "SRC-IP-CIDR", "SRC-PORT", "IN-PORT",
                                             "IN-TYPE", "NETWORK", "UID", "MATCH"}));
  // By the order above, index 7 is GEOIP and index 9 is PROCESS-PATH.
  EXPECT_EQ(RuleTypeTable()[7].payloadLabel, "страна/регион");
  EXPECT_EQ(RuleTypeTable()[9].example, "PROCESS-PATH,C:\\Program Files\\chrome.exe,DIRECT");
}

// Type, payload and policy are given separately, as the form fields send them.
TEST(BuildRuleFromForm, Table) {
  struct {
    const char* type;
    std::string payload;
    const char* policy;
    std::string want;
    bool ok;
  } cases[] = {
      {"domain-suffix", " example.com ", " PROXY ", "DOMAIN-SUFFIX,example.com,PROXY", true},
      {"GEOIP", "RU", "DIRECT", "GEOIP,RU,DIRECT", true},
      {"PROCESS-PATH", "C:\\Program Files\\a.exe", "DIRECT",
       "PROCESS-PATH,C:\\Program Files\\a.exe,DIRECT", true},
      {"MATCH", "ignored", "PROXY", "MATCH,PROXY", true},
      {" match ", "", "REJECT", "MATCH,REJECT", true},
      {"CUSTOM-TYPE", "x", "DIRECT", "CUSTOM-TYPE,x,DIRECT", true},
      {"DOMAIN", "", "DIRECT", "домен: значение не может быть пустым", false},
      {"IP-CIDR", "  ", "DIRECT", "CIDR: значение не может быть пустым", false},
      {"CUSTOM-TYPE", "", "DIRECT", "содержимое: значение не может быть пустым", false},
      {"DOMAIN", "a.com", "", "политика не может быть пустой", false},
      {"MATCH", "", " ", "политика не может быть пустой", false},
      {"", "a.com", "DIRECT", "неверный формат правила, есть пустой сегмент: ,a.com,DIRECT", false},
      // A comma in a field would smuggle in another policy or an option.
      {"DOMAIN", "a.com,REJECT", "DIRECT", "домен: значение не может содержать запятую", false},
      {"DOMAIN", "a.com", "DIRECT,no-resolve", "политика не может содержать запятую", false},
      {"DOMAIN,a.com", "b.com", "DIRECT", "тип правила не может содержать запятую", false},
      {"MATCH,DIRECT", "", "REJECT", "тип правила не может содержать запятую", false},
      {",", "a.com", "DIRECT", "тип правила не может содержать запятую", false},
      {"DOMAIN", "a.com\nMATCH", "DIRECT",
       "неверный формат правила, недопустимый управляющий символ: \"DOMAIN,a.com\\nMATCH,DIRECT\"",
       false},
  };
  // The type is trimmed and upper-cased and the payload and policy are trimmed; MATCH drops the
  // payload. An empty payload is reported under the row's payloadLabel, or under a generic label
  // for an unknown type. Commas in any field are refused on their own. An empty type and a newline
  // pass through to the line check and get its errors.
  for (const auto& c : cases) {
    Result<std::string> got = BuildRuleFromForm(c.type, c.payload, c.policy);
    if (c.ok) {
      ASSERT_TRUE(got) << c.type << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.type << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // Every row of the form builds its own example back.
  for (const RuleTypeOption& o : RuleTypeTable()) {
    // Building each row from its own payloadHint and DIRECT must give back exactly its example.
    EXPECT_EQ(BuildRuleFromForm(o.value, o.payloadHint, "DIRECT").value_or(""), o.example);
  }
}

// The trimmed, upper-cased first field is counted. A line with an empty type (",x,y") and an empty
// line are skipped, while "x" with no comma counts as type X.
TEST(CountRuleTypes, CountsTrimmedUpperCasedTypes) {
  std::map<std::string, int> got =
      CountRuleTypes({"domain,a,DIRECT", " DOMAIN ,b,DIRECT", "MATCH,DIRECT", ",x,y", "", "x"});
  EXPECT_EQ(got, (std::map<std::string, int>{{"DOMAIN", 2}, {"MATCH", 1}, {"X", 1}}));
}

// Six built-ins come first in a fixed order. Then group names follow in document order, leaving
// out one that equals a built-in (DIRECT). Then trimmed proxy names follow, skipping empty names,
// entries without a name, non-map entries and names already listed (G). Each label equals its
// value.
TEST(ExtractPolicyOptions, BuiltinsThenGroupsThenProxies) {
  YAML::Node d =
      doc("proxies: [{name: ' node-a '}, {name: G}, {name: ''}, {type: x}, 5]\n"
          "proxy-groups: [{name: G}, {name: DIRECT}, {name: Z}]\n");
  std::vector<std::string> values;
  for (const PolicyOption& p : ExtractPolicyOptions(d)) {
    EXPECT_EQ(p.label, p.value);
    values.push_back(p.value);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"DIRECT", "REJECT", "REJECT-DROP", "PASS", "GLOBAL",
                                              "COMPAT", "G", "Z", "node-a"}));
}

// --- the overlay file ------------------------------------------------------------------

using OverlayFile = ProfileDir;

TEST_F(OverlayFile, SaveLoadAndEnsureEmpty) {
  // Loading a profile with no overlay gives an empty overlay and does not create the file.
  Result<RuleOverlay> none = LoadRuleOverlay("1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, RuleOverlay{});
  EXPECT_FALSE(std::filesystem::exists(overlay("1")));

  // The empty overlay is written as compact JSON with both keys present.
  ASSERT_TRUE(EnsureEmptyOverlay("1"));
  EXPECT_EQ(ReadText(overlay("1")), R"({"add":[],"delete":[]})");
  // Saved lists are written in order, with non-ASCII text kept as raw UTF-8.
  ASSERT_TRUE(SaveRuleOverlay("1", {"MATCH,x", "правило,a,b"}, {"GEOIP,CN,DIRECT"}));
  EXPECT_EQ(ReadText(overlay("1")),
            R"({"add":["MATCH,x","правило,a,b"],"delete":["GEOIP,CN,DIRECT"]})");
  ASSERT_TRUE(EnsureEmptyOverlay("1"));  // an existing overlay is left alone
  Result<RuleOverlay> got = LoadRuleOverlay("1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->add, (Rules{"MATCH,x", "правило,a,b"}));
  EXPECT_EQ(got->del, Rules{"GEOIP,CN,DIRECT"});

  // A null add loads as empty. The non-empty value_or default makes a load error show up as a
  // mismatch.
  WriteText(overlay("2"), R"({"add": null})");
  EXPECT_EQ(LoadRuleOverlay("2").value_or(RuleOverlay{{"x"}, {}}), RuleOverlay{});
  EXPECT_EQ(*RuleOverlayPath("2"), overlay("2"));
  // An ID that carries path segments is refused, and the error quotes the ID.
  Result<std::filesystem::path> other = RuleOverlayPath("../../2");
  ASSERT_FALSE(other) << "no overlay of profile 2";
  EXPECT_EQ(other.error().Text(), "недопустимый ID конфигурации: \"../../2\"");
}

// Truncated JSON, an empty file, an array root, a string add and a non-string delete entry are
// each rejected. The damaged file stays in place with its content intact, and a copy is written
// beside it.
TEST_F(OverlayFile, DamagedOverlayIsKeptAndReportedToEveryReader) {
  for (std::string damaged :
       {"{\"add\": [\"MATCH,x\"", "", "[]", "{\"add\": \"MATCH,x\"}", "{\"delete\": [1]}"}) {
    WriteText(overlay("3"), damaged);
    // Reading twice shows that the damage is not cleared on the first read: each load reports the
    // same error with the backup path in its prefix.
    for (int read = 0; read < 2; ++read) {
      Result<RuleOverlay> got = LoadRuleOverlay("3");
      ASSERT_FALSE(got) << damaged;
      EXPECT_EQ(got.error().Text().rfind(
                    Sprintf("overlay-конфигурация правил повреждена, резервная копия сохранена "
                            "как %s.corrupt.bak: ",
                            overlay("3")),
                    0),
                0u)
          << got.error().Text();
      EXPECT_EQ(ReadText(overlay("3")), damaged);
      EXPECT_EQ(ReadText(subs("3_overlay.json.corrupt.bak")), damaged);
    }
  }
}

// --- runtime rules ------------------------------------------------------------------------

using RuntimeRules = ProfileDir;

// Profile 10 is remote and 11 is local, with the same rules. Only the remote one gets its overlay:
// add GEOIP first, then delete "domain , a.com, PROXY", which normalises to DOMAIN,a.com,PROXY and
// removes it. The local profile and the "config.yaml" ID keep their rules unchanged despite the
// saved overlay.
TEST_F(RuntimeRules, OverlayAppliesToSubscriptionsOnly) {
  const std::string text = ProfileWithRules({"DOMAIN,a.com,PROXY", "MATCH,DIRECT"});
  addProfile("10", "remote", text);
  addProfile("11", "local", text);
  ASSERT_TRUE(SaveRuleOverlay("10", {"GEOIP,CN,DIRECT"}, {"domain , a.com, PROXY"}));
  ASSERT_TRUE(SaveRuleOverlay("11", {"GEOIP,CN,DIRECT"}, {"MATCH,DIRECT"}));
  EXPECT_EQ(BuildRuntimeRules("10", doc(text)).value_or(Rules{}),
            (Rules{"GEOIP,CN,DIRECT", "MATCH,DIRECT"}));
  EXPECT_EQ(BuildRuntimeRules("11", doc(text)).value_or(Rules{}),
            (Rules{"DOMAIN,a.com,PROXY", "MATCH,DIRECT"}));
  EXPECT_EQ(BuildRuntimeRules("config.yaml", doc(text)).value_or(Rules{}),
            (Rules{"DOMAIN,a.com,PROXY", "MATCH,DIRECT"}));
  // A damaged overlay makes the build fail with the damage error instead of falling back to the
  // plain subscription.
  WriteText(overlay("10"), "{");
  Result<Rules> damaged = BuildRuntimeRules("10", doc(text));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Text().rfind("overlay-конфигурация правил повреждена", 0), 0u);
}

using FormOptions = ProfileDir;

// Counts are taken over the effective rules. IP-CIDR has two rules plus one added, making 3; the
// deleted DST-PORT rule counts 0; GEOIP and MATCH have 1 each; CUSTOM has 3 and ZED 1.
TEST_F(FormOptions, CountsEffectiveRulesAndOrdersByFallingCount) {
  const std::string text =
      ProfileWithRules({"GEOIP,CN,DIRECT", "IP-CIDR,1.0.0.0/8,DIRECT", "IP-CIDR,2.0.0.0/8,DIRECT",
                        "DST-PORT,22,REJECT", "CUSTOM,x,DIRECT", "CUSTOM,y,DIRECT",
                        "CUSTOM,z,DIRECT", "ZED,1,DIRECT", "MATCH,PROXY"});
  addProfile("20", "remote", text);
  ASSERT_TRUE(SaveRuleOverlay("20", {"IP-CIDR,3.0.0.0/8,DIRECT"}, {"DST-PORT,22,REJECT"}));
  Result<RuleFormOptions> opts = GetRuleFormOptionsData("20");
  ASSERT_TRUE(opts) << opts.error().Text();
  std::vector<std::pair<std::string, int>> got;
  for (const RuleTypeOption& o : opts->types) got.emplace_back(o.value, o.count);
  // The exchange sort (not a stable one) over the table rows in form order
  // (IP-CIDR 3, GEOIP 1, MATCH 1, the rest 0), then CUSTOM 3 and ZED 1 in
  // order of first use.
  std::vector<std::pair<std::string, int>> want = {
      {"IP-CIDR", 3}, {"CUSTOM", 3}, {"MATCH", 1}, {"GEOIP", 1}, {"ZED", 1}};
  // Every table row is listed even at zero, plus one row for each type outside the table (CUSTOM
  // and ZED).
  ASSERT_EQ(got.size(), RuleTypeTable().size() + 2);
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 5), want);
  for (std::size_t i = 5; i < got.size(); ++i) EXPECT_EQ(got[i].second, 0) << got[i].first;
  // A type outside the table needs both payload and policy and gets the generic payload label.
  const RuleTypeOption& custom = opts->types[1];
  EXPECT_TRUE(custom.needPayload && custom.needPolicy);
  EXPECT_EQ(custom.payloadLabel, "содержимое");
  // Policies end with the last proxy name. Index 6 is the first entry after the six built-ins,
  // here the group PROXY.
  EXPECT_EQ(opts->policies.back().value, "node-b");
  EXPECT_EQ(opts->policies[6].value, "PROXY");

  // The working copy is read with recovery.
  WriteText(working("20"), "{");
  EXPECT_TRUE(GetRuleFormOptionsData("20"));
  EXPECT_EQ(ReadText(working("20")), text);
}

// --- the lock -----------------------------------------------------------------------------

TEST(RuleStorageLock, NestedUseFailsInsteadOfDeadlocking) {
  // The lock is not re-entrant: a call made while it is held returns ErrRuleStorageLockHeld at
  // once instead of blocking. The inner callback never runs.
  Status outer = WithRuleStorageLock([]() -> Status {
    Result<int> inner = WithRuleStorageLock([]() -> Result<int> { return 1; });
    EXPECT_FALSE(inner);
    EXPECT_TRUE(IsError(inner.error(), ErrRuleStorageLockHeld));
    return {};
  });
  EXPECT_TRUE(outer);
  // Once the outer call returns, the lock is free again, so a later call runs its callback and
  // passes its value through.
  EXPECT_EQ(WithRuleStorageLock([]() -> Result<int> { return 2; }).value_or(0), 2);
}

}  // namespace
}  // namespace tev::clash
