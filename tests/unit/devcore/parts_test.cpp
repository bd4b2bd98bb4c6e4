// devcore's pure parts, in-process: rule parsing and matching, address and
// status-range parsing, the command line, the configuration reader and the
// group choices of the proxy table. The process itself is covered by
// tests/integration/devcore.
#include <gtest/gtest.h>

#include <set>

#include "cli.h"
#include "config.h"
#include "delay.h"
#include "net.h"
#include "proxies.h"
#include "rules.h"

namespace devcore {
namespace {

// ParseRule has three outcomes: an error for a malformed line, an empty optional for a rule type
// it skips, and a Rule otherwise. Type and fields are trimmed, the type is matched
// case-insensitively and domain payloads are lowercased. Trailing options such as no-resolve are
// dropped, and IP-CIDR6 maps to IpCidr. A missing target, an empty payload, a prefix past 32 or a
// bad address is an error.
TEST(DevcoreRules, ParseRuleAcceptsKnownTypesSkipsOthersAndRefusesMalformedLines) {
  struct Case {
    std::string line;
    bool error;
    bool supported;
    RuleType type;
    std::string payload, target;
  };
  const std::vector<Case> cases = {
      {"DOMAIN-SUFFIX,example.com,Proxy", false, true, RuleType::DomainSuffix, "example.com",
       "Proxy"},
      {"domain , Example.COM , P", false, true, RuleType::Domain, "example.com", "P"},
      {"DOMAIN-KEYWORD,goo,P", false, true, RuleType::DomainKeyword, "goo", "P"},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", false, true, RuleType::IpCidr, "10.0.0.0/8",
       "DIRECT"},
      {"IP-CIDR6,2001:db8::/32,P", false, true, RuleType::IpCidr, "2001:db8::/32", "P"},
      {"MATCH,Final", false, true, RuleType::Match, "", "Final"},
      {"GEOIP,CN,DIRECT", false, false, RuleType::Match, "", ""},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),P", false, false, RuleType::Match, "", ""},
      {"MATCH", true, false, RuleType::Match, "", ""},
      {"DOMAIN,only-two", true, false, RuleType::Match, "", ""},
      {"DOMAIN,,P", true, false, RuleType::Match, "", ""},
      {"IP-CIDR,10.0.0.0/33,P", true, false, RuleType::Match, "", ""},
      {"IP-CIDR,not-an-ip/8,P", true, false, RuleType::Match, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseRule(c.line);
    // !r is true for an error, so the outer result is checked first; has_value() then tells a
    // skipped type from a parsed rule.
    ASSERT_EQ(!r, c.error);
    if (c.error) continue;
    ASSERT_EQ(r->has_value(), c.supported);
    if (!c.supported) continue;
    EXPECT_EQ((*r)->type, c.type);
    EXPECT_EQ((*r)->payload, c.payload);
    EXPECT_EQ((*r)->target, c.target);
  }
}

// Decide returns the target, rule type name and payload of the first matching rule in order. A
// suffix matches the domain itself or a name ending in a dot plus the suffix, but not
// notexample.com; DOMAIN is exact; a keyword matches a substring. An IP rule matches a literal IP
// or, for printer.home, a resolved address. Global and Direct modes skip the rules and leave the
// rule fields empty.
TEST(DevcoreRules, DecideFollowsRuleOrderModesAndDomainBoundaries) {
  std::vector<Rule> rules;
  for (const char* line :
       {"DOMAIN-SUFFIX,example.com,Suffix", "DOMAIN,exact.test,Exact",
        "DOMAIN-KEYWORD,tube,Keyword", "IP-CIDR,10.0.0.0/8,Private,no-resolve",
        "IP-CIDR,192.168.0.0/16,Lan", "IP-CIDR6,2001:db8::/32,V6", "MATCH,Final"}) {
    // Each line here is known to parse and be supported, so both layers of the result are
    // dereferenced directly.
    rules.push_back(**ParseRule(line));
  }
  // The resolver counts its calls so the test can check how often Decide looks a host up; only
  // printer.home resolves.
  int lookups = 0;
  Resolver resolve = [&](const std::string& host) {
    ++lookups;
    return host == "printer.home" ? std::vector<std::string>{"192.168.1.20"}
                                  : std::vector<std::string>{};
  };
  struct Case {
    Mode mode;
    Destination dest;
    std::string target, rule, payload;
  };
  const std::vector<Case> cases = {
      {Mode::Rule, {"example.com", "", 443}, "Suffix", "DomainSuffix", "example.com"},
      {Mode::Rule, {"WWW.Example.com", "", 443}, "Suffix", "DomainSuffix", "example.com"},
      {Mode::Rule, {"notexample.com", "", 443}, "Final", "Match", ""},
      {Mode::Rule, {"exact.test", "", 80}, "Exact", "Domain", "exact.test"},
      {Mode::Rule, {"sub.exact.test", "", 80}, "Final", "Match", ""},
      {Mode::Rule, {"youtube.com", "", 443}, "Keyword", "DomainKeyword", "tube"},
      {Mode::Rule, {"", "10.1.2.3", 22}, "Private", "IPCIDR", "10.0.0.0/8"},
      {Mode::Rule, {"printer.home", "", 631}, "Lan", "IPCIDR", "192.168.0.0/16"},
      {Mode::Rule, {"", "2001:db8::7", 443}, "V6", "IPCIDR", "2001:db8::/32"},
      {Mode::Rule, {"", "2001:db9::7", 443}, "Final", "Match", ""},
      {Mode::Global, {"example.com", "", 443}, "GLOBAL", "", ""},
      {Mode::Direct, {"example.com", "", 443}, "DIRECT", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest.host + c.dest.ip);
    Decision d = Decide(c.mode, rules, c.dest, resolve);
    EXPECT_EQ(d.target, c.target);
    EXPECT_EQ(d.rule, c.rule);
    EXPECT_EQ(d.rulePayload, c.payload);
  }
  lookups = 0;
  Decide(Mode::Rule, rules, {"nothing.test", "", 80}, resolve);
  EXPECT_EQ(lookups, 1);  // two IP rules that resolve share one lookup
  std::vector<Rule> none;
  // With an empty rule list, Rule mode falls back to DIRECT.
  EXPECT_EQ(Decide(Mode::Rule, none, {"a.test", "", 80}, resolve).target, "DIRECT");
}

TEST(DevcoreRules, CidrContainsItsAddressesOnly) {
  struct Case {
    std::string cidr, ip;
    bool in;
  };
  for (const Case& c : std::vector<Case>{{"0.0.0.0/0", "203.0.113.9", true},
                                         {"0.0.0.0/0", "::1", false},
                                         {"10.0.0.0/8", "10.255.255.255", true},
                                         {"10.0.0.0/8", "11.0.0.0", false},
                                         {"172.16.0.0/12", "172.31.255.255", true},
                                         {"172.16.0.0/12", "172.32.0.0", false},
                                         {"192.0.2.1/32", "192.0.2.1", true},
                                         {"192.0.2.1/32", "192.0.2.2", false},
                                         {"::/0", "2001:db8::1", true},
                                         {"fe80::/10", "febf::1", true},
                                         {"fe80::/10", "fec0::1", false},
                                         {"10.0.0.0/8", "not an ip", false}}) {
    SCOPED_TRACE(c.cidr + " " + c.ip);
    auto cidr = ParseCidr(c.cidr);
    ASSERT_TRUE(cidr);
    EXPECT_EQ(cidr->Contains(c.ip), c.in);
  }
}

// An empty text and * accept the sampled statuses, and 204 accepts only itself. A list uses - for
// spans and / between items. A reversed span, a non-number and a trailing separator are refused.
TEST(DevcoreParsing, StatusRangesAndHostPorts) {
  struct Range {
    std::string text;
    bool valid;
    std::vector<int> accepted, refused;
  };
  for (const Range& r : std::vector<Range>{{"", true, {100, 204, 599}, {}},
                                           {"*", true, {204}, {}},
                                           {"204", true, {204}, {200, 205}},
                                           {"200-299/304", true, {200, 250, 299, 304}, {300, 404}},
                                           {"abc", false, {}, {}},
                                           {"300-200", false, {}, {}},
                                           {"200/", false, {}, {}}}) {
    SCOPED_TRACE(r.text);
    auto parsed = StatusRanges::Parse(r.text);
    ASSERT_EQ(parsed.has_value(), r.valid);
    // Invalid cases have empty lists, so parsed is never dereferenced when it holds nothing.
    for (int s : r.accepted) EXPECT_TRUE(parsed->Accepts(s)) << s;
    for (int s : r.refused) EXPECT_FALSE(parsed->Accepts(s)) << s;
  }
  struct HostPort {
    std::string text;
    bool ok;
    std::string host;
    std::uint16_t port;
  };
  // An IPv6 host needs brackets, while an empty host and port 0 are allowed. A port above 65535,
  // an empty or non-numeric port, or no colon fails. JoinHostPort must rebuild the exact input,
  // brackets included.
  for (const HostPort& h : std::vector<HostPort>{{"127.0.0.1:9090", true, "127.0.0.1", 9090},
                                                 {"[::1]:80", true, "::1", 80},
                                                 {":7890", true, "", 7890},
                                                 {"localhost:0", true, "localhost", 0},
                                                 {"::1:80", false, "", 0},
                                                 {"host:65536", false, "", 0},
                                                 {"host:", false, "", 0},
                                                 {"host", false, "", 0},
                                                 {"host:8a", false, "", 0}}) {
    SCOPED_TRACE(h.text);
    std::string host;
    std::uint16_t port = 0;
    ASSERT_EQ(net::SplitHostPort(h.text, host, port), h.ok);
    if (!h.ok) continue;
    EXPECT_EQ(host, h.host);
    EXPECT_EQ(port, h.port);
    EXPECT_EQ(net::JoinHostPort(host, port), h.text);
  }
}

// Flags take one or two dashes and a value after = or as the next argument. A bare bool flag means
// true, and -secret= sets an empty string.
TEST(DevcoreParsing, CommandLineReadsLikeGoFlags) {
  auto cl = ParseCommandLine({"-d", "/home", "--f=/c.yaml", "-t", "-secret=", "-ext-ctl", ":9"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->homeDir, "/home");
  EXPECT_EQ(cl->configFile, "/c.yaml");
  EXPECT_TRUE(cl->test);
  EXPECT_EQ(cl->secret, "");
  EXPECT_EQ(cl->extCtl, ":9");
  auto stops = ParseCommandLine({"-v=false", "rest", "-t"});
  ASSERT_TRUE(stops);
  EXPECT_FALSE(stops->version);
  EXPECT_FALSE(stops->test);  // flags end at the first other argument
  // An unknown flag, a value flag with nothing after it, and a non-boolean value for a bool flag
  // are all errors with fixed texts.
  EXPECT_EQ(ParseCommandLine({"-y"}).error().Text(), "flag provided but not defined: -y");
  EXPECT_EQ(ParseCommandLine({"-f"}).error().Text(), "flag needs an argument: -f");
  EXPECT_FALSE(ParseCommandLine({"-t=maybe"}));

  // DecodeBase64 takes standard padded base64 and ignores a line break inside it.
  EXPECT_EQ(DecodeBase64("bWl4ZWQtcG9ydDogNzg5MAo="), "mixed-port: 7890\n");
  EXPECT_EQ(DecodeBase64("bWl4ZWQt\ncG9ydDogNzg5MAo="), "mixed-port: 7890\n");
  EXPECT_FALSE(DecodeBase64("bWl4ZWQtcG9ydDogNzg5MAo"));  // padding is required
  EXPECT_FALSE(DecodeBase64("not base64!"));
}

// Group members are expanded here. include-all with a filter takes the matching proxies in config
// order, and include-all-proxies appends every proxy after the listed members. The group that
// lists only use gets COMPATIBLE as its member, and this input also produces warnings.
TEST(DevcoreConfig, GroupsExpandAndReferencesAreChecked) {
  auto cfg = ParseConfig(R"(
proxies:
  - {name: hk-1, type: vless, server: a, port: 1}
  - {name: hk-2, type: vless, server: b, port: 2}
  - {name: us-1, type: trojan, server: c, port: 3, dialer-proxy: hk-1}
proxy-groups:
  - {name: HK, type: url-test, include-all: true, filter: "^hk"}
  - {name: Providers, type: select, use: [sub]}
  - {name: All, type: select, include-all-proxies: true, proxies: [HK]}
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->groups[0].members, (std::vector<std::string>{"hk-1", "hk-2"}));
  EXPECT_EQ(cfg->groups[1].members, (std::vector<std::string>{"COMPATIBLE"}));
  EXPECT_EQ(cfg->groups[2].members, (std::vector<std::string>{"HK", "hk-1", "hk-2", "us-1"}));
  EXPECT_FALSE(cfg->warnings.empty());

  struct Bad {
    std::string yaml, error;
  };
  // Each bad document must fail with an error containing the fragment: an unknown proxy type, a
  // missing server, a reserved name, a dangling dialer-proxy, a group with no members or one
  // naming itself, a DNS, controller or log-level error, or a top level that is not a map.
  for (const Bad& b : std::vector<Bad>{
           {"proxies: [{name: x, type: quic, server: a, port: 1}]", "unsupport proxy type: quic"},
           {"proxies: [{name: x, type: http, port: 1}]", "missing server"},
           {"proxies: [{name: DIRECT, type: http, server: a, port: 1}]", "reserved"},
           {"proxies: [{name: x, type: http, server: a, port: 1, dialer-proxy: y}]",
            "dialer-proxy y"},
           {"proxy-groups: [{name: g, type: select}]", "`use` or `proxies` missing"},
           {"proxy-groups: [{name: g, type: select, proxies: [g]}]", "loop is detected"},
           {"dns: {enable: true}", "NameServer cannot be empty"},
           {"dns: {enable: true, nameserver: [a], fake-ip-range: 198.18.0.1/99}", "fake-ip-range"},
           {"dns: {enhanced-mode: magic}", "enhanced-mode"},
           {"external-controller: nowhere", "external-controller"},
           {"log-level: chatty", "invalid log level"},
           {"- just\n- a list\n", "must be a map"},
       }) {
    SCOPED_TRACE(b.yaml);
    auto r = ParseConfig(b.yaml);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(b.error), std::string::npos) << r.error().Text();
  }
  EXPECT_TRUE(ParseConfig(""));  // an empty document is an empty configuration
}

// A url-test group with tolerance 20 keeps its pick until another member is faster by more than
// 20. b at 90 holds against c at 75 (15 less) but not against c at 60 (30 less). A failed test for
// c makes b the choice again, and the route chain lists the leaf first, then the group.
TEST(DevcoreProxyTable, GroupChoicesFollowDelaysToleranceAndHashing) {
  auto cfg = ParseConfig(R"(
proxies:
  - {name: a, type: vless, server: a, port: 1}
  - {name: b, type: vless, server: b, port: 1}
  - {name: c, type: vless, server: c, port: 1}
proxy-groups:
  - {name: auto, type: url-test, tolerance: 20, proxies: [a, b, c]}
  - {name: lb, type: load-balance, proxies: [a, b, c]}
  - {name: pick, type: select, proxies: [a, b, c]}
)");
  ASSERT_TRUE(cfg);
  ProxyTable t(*cfg);
  t.RecordDelay("a", "u", 100);
  t.RecordDelay("b", "u", 90);
  EXPECT_EQ(t.Resolve("auto", "")->leaf, "b");
  t.RecordDelay("c", "u", 75);  // faster, but within the tolerance of b
  EXPECT_EQ(t.Resolve("auto", "")->leaf, "b");
  t.RecordDelay("c", "u", 60);  // now faster by more than the tolerance
  EXPECT_EQ(t.Resolve("auto", "")->leaf, "c");
  t.RecordDelay("c", "u", std::nullopt);  // failed: no longer alive
  EXPECT_EQ(t.Resolve("auto", "")->leaf, "b");
  auto route = t.Resolve("auto", "");
  EXPECT_EQ(route->chains, (std::vector<std::string>{"b", "auto"}));

  // load-balance picks by destination, so a host always gets the same leaf, and across 50 hosts
  // only a and b appear because c's last test failed.
  std::string first = t.Resolve("lb", "example.com")->leaf;
  EXPECT_EQ(t.Resolve("lb", "example.com")->leaf, first);  // sticky per destination
  std::set<std::string> spread;
  for (int i = 0; i < 50; ++i) spread.insert(t.Resolve("lb", "host" + std::to_string(i))->leaf);
  EXPECT_EQ(spread, (std::set<std::string>{"a", "b"}));  // c is dead

  // AdoptSelections carries pick's choice of c into the new table, where pick still offers c.
  // GLOBAL is built by the table, listing DIRECT and REJECT, then the proxies and groups in config
  // order.
  ASSERT_EQ(t.Select("pick", "c"), ProxyTable::SelectResult::Ok);
  auto cfg2 = ParseConfig(R"(
proxies:
  - {name: c, type: vless, server: c, port: 1}
proxy-groups:
  - {name: pick, type: select, proxies: [DIRECT, c]}
  - {name: GLOBAL2, type: select, proxies: [DIRECT]}
)");
  ASSERT_TRUE(cfg2);
  ProxyTable next(*cfg2);
  next.AdoptSelections(t);
  EXPECT_EQ(next.Resolve("pick", "")->leaf, "c");
  EXPECT_EQ((*next.EntryJson("GLOBAL"))["all"],
            nlohmann::json({"DIRECT", "REJECT", "c", "pick", "GLOBAL2"}));
}

}  // namespace
}  // namespace devcore
