// The traffic formatting and the reading of the core's connection list.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/traffic/connections.h"
#include "core/traffic/format.h"

namespace tev::traffic {
namespace {

using namespace std::chrono_literals;

TEST(FormatBytes, PicksTheLargestFittingUnit) {
  struct Case {
    std::int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},  // just under 1 MB: the whole quotient is 1023
      {1048576, "1.00 MB"},
      {std::int64_t{5} << 30, "5.00 GB"},
      {std::int64_t{3} << 40, "3.00 TB"},
      {std::int64_t{1} << 50, "1.00 PB"},
      {std::numeric_limits<std::int64_t>::max(), "8.00 EB"},
      {-5, "0 B"},
  };
  // The streamed count names the row that failed.
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.text) << c.n;
}

// Fractions are cut toward zero. Negative values, NaN and infinity give 0, while a finite value
// beyond the int64 range stays at the int64 maximum.
TEST(WholeBytes, DropsTheFractionAndHoldsTheEnds) {
  struct Case {
    double amount;
    std::int64_t whole;
  } cases[] = {
      {0, 0},
      {1.99, 1},
      {1536.7, 1536},
      {-5, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {1e30, std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(WholeBytes(c.amount), c.whole) << c.amount;
}

// The age is minutes:seconds with no rollover into hours: 10:00:00 to 12:00:05 is 7205 s, which is
// 120 min 5 s. Part seconds are cut: 11:59:00.5 gives 64.5 s, shown as "01:04". A start after now,
// an unreadable start and an empty start all give "00:00".
TEST(FormatDuration, MinutesAreNotWrapped) {
  // The dereference relies on this fixed literal parsing; every row is measured against this
  // instant.
  WallTime now = *ParseRFC3339("2026-12-15T12:00:05Z");
  struct Case {
    const char* start;
    const char* text;
  } cases[] = {
      {"2026-12-15T10:00:00Z", "120:05"},
      {"2026-12-15T13:00:00+01:00", "00:05"},  // the same instant, another zone
      {"2026-12-15T12:00:04.9Z", "00:00"},
      {"2026-12-15T11:59:00.5Z", "01:04"},
      {"2026-12-15T12:00:06Z", "00:00"},  // ahead of us: a clock skew, not a negative age
      {"yesterday", "00:00"},
      {"", "00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.start, now), c.text) << c.start;
}

// Three entries go in and two records come out, because the string entry is skipped. The totals
// beside the list are not part of the result.
TEST(ParseConnections, ReadsTheCoreAnswer) {
  auto list = ParseConnections(R"({"downloadTotal": 10, "uploadTotal": 5, "connections": [
      {"id": "c1", "upload": 100, "download": 2048, "start": "2026-12-15T10:00:00.123Z",
       "chains": ["node-a", "PROXY"], "rule": "Match", "rulePayload": "",
       "metadata": {"network": "tcp", "type": "HTTP", "sourceIP": "127.0.0.1",
                    "sourcePort": "50000", "destinationIP": "", "destinationPort": "443",
                    "host": "example.com", "process": "x"}},
      {"id": "c2", "upload": 1.5e3, "metadata": {"sourcePort": 5, "destinationPort": 80},
       "chains": ["DIRECT", 7]},
      "not an object"]})");
  // ASSERT ends the test here so that a failed result is never dereferenced below.
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  const RawConnection& a = (*list)[0];
  EXPECT_EQ(a.id, "c1");
  EXPECT_EQ(a.upload, 100);
  EXPECT_EQ(a.download, 2048);
  EXPECT_EQ(a.metadata.host, "example.com");
  EXPECT_EQ(a.metadata.sourcePort, "50000");
  EXPECT_EQ(a.chains, (std::vector<std::string>{"node-a", "PROXY"}));
  const RawConnection& b = (*list)[1];
  // 1.5e3 arrives as a floating number and is kept as 1500 whole bytes. The absent download reads
  // as 0.
  EXPECT_EQ(b.upload, 1500);
  EXPECT_EQ(b.download, 0);
  EXPECT_EQ(b.metadata.sourcePort, "5");  // a number, taken as its text
  EXPECT_EQ(b.metadata.destinationPort, "80");
  // The number 7 in chains is dropped; a number only becomes text in the port fields.
  EXPECT_EQ(b.chains, (std::vector<std::string>{"DIRECT"}));

  // The display records add formatted strings. The start 10:00:00.123 is 7204.877 s before now,
  // which is cut to "120:04".
  std::vector<ConnectionVO> shown =
      ProcessConnections(*list, *ParseRFC3339("2026-12-15T12:00:05Z"));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].uploadStr, "100 B");
  EXPECT_EQ(shown[0].downloadStr, "2.00 KB");
  EXPECT_EQ(shown[0].durationStr, "120:04");
  // The conversion keeps metadata and chains nested, so fields can be reached by path.
  nlohmann::json j = shown[0];
  EXPECT_EQ(j["metadata"]["destinationPort"], "443");
  EXPECT_EQ(j["durationStr"], "120:04");
  EXPECT_EQ(j["chains"][1], "PROXY");
}

// Success depends only on the connections member: null, absent or an empty list give an empty
// result, while an object in its place, a top-level array, or text that is not JSON fail.
TEST(ParseConnections, EmptyAndBrokenAnswers) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"connections": null})", true},  // what the core sends when there are none
      {R"({"uploadTotal": 0})", true},
      {R"({"connections": []})", true},
      {R"({"connections": {}})", false},
      {R"([1, 2])", false},
      {"<html>", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto list = ParseConnections(c.body);
    EXPECT_EQ(list.has_value(), c.ok) << c.body;
    // Only answers that were read are checked for emptiness.
    if (list) {
      EXPECT_TRUE(list->empty()) << c.body;
    }
  }
}

// The record as a document, for comparing and printing whole records.
nlohmann::json doc(const RawConnection& c) { return c; }

// Fills the record in member order: id, metadata, upload, download, start, chains, rule,
// rulePayload. The metadata list runs network, type, sourceIP, destinationIP, sourcePort,
// destinationPort, host, as the first case below shows.
RawConnection record(std::string id, ConnectionMetadata m, std::int64_t up, std::int64_t down,
                     std::string start, std::vector<std::string> chains, std::string rule,
                     std::string payload) {
  return {std::move(id),   std::move(m),      up, down, std::move(start), std::move(chains),
          std::move(rule), std::move(payload)};
}

// Both sides go through doc, so a mismatch prints two whole records. Any member of the wrong kind
// reads as empty or 0, except that a number in id or a port becomes its decimal text, even beyond
// int64 range. When a member repeats, the last value wins, even if it is of the wrong kind. Byte
// counts are capped at the int64 maximum, and negatives become 0. A value too small for a double
// reads as 0, while 1e400 fails in the error test.
TEST(ParseConnections, ReadsEachFormOfAnswer) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    const char* body;
    std::vector<RawConnection> want;
  } cases[] = {
      {"every field, unknown members of every kind skipped",
       R"({"downloadTotal": 1, "connections": [{"id": "c1", "extra": {"a": [1, {"id": "x"}]},
           "metadata": {"network": "udp", "type": "Socks5", "sourceIP": "10.0.0.2",
                        "destinationIP": "1.1.1.1", "sourcePort": "5353",
                        "destinationPort": "53", "host": "dns.test", "dnsMode": "normal",
                        "process": {"nested": ["host"]}, "uid": 1000},
           "upload": 7, "download": 9, "start": "2026-12-15T10:00:00.5+03:00",
           "chains": ["node", "GROUP"], "rule": "DomainSuffix", "rulePayload": "test",
           "providerChains": ["p"]}], "memory": 123})",
       {record("c1", {"udp", "Socks5", "10.0.0.2", "1.1.1.1", "5353", "53", "dns.test"}, 7, 9,
               "2026-12-15T10:00:00.5+03:00", {"node", "GROUP"}, "DomainSuffix", "test")}},
      {"missing members read as empty",
       R"({"connections": [{}, {"id": "only"}]})",
       {RawConnection{}, record("only", {}, 0, 0, "", {}, "", "")}},
      {"members of the wrong kind read as empty",
       R"({"connections": [{"id": 42, "upload": "100", "download": true, "start": 1.5,
           "chains": "node", "rule": ["Match"], "rulePayload": {"a": 1},
           "metadata": {"network": false, "sourcePort": 5, "destinationPort": -1,
                        "host": ["a.test"], "type": {"k": "HTTP"}, "sourceIP": 1.0}}]})",
       {record("42", {"", "", "", "", "5", "-1", ""}, 0, 0, "", {}, "", "")}},
      {"metadata and chains of the wrong kind",
       R"({"connections": [{"metadata": ["tcp"], "chains": {"0": "node"}},
                           {"metadata": "tcp", "chains": 3}]})",
       {RawConnection{}, RawConnection{}}},
      {"only the names directly in chains",
       R"({"connections": [{"chains": [["inner"], "a", null, 3, {"n": "x"}, "b"]}]})",
       {record("", {}, 0, 0, "", {"a", "b"}, "", "")}},
      {"nulls everywhere",
       R"({"connections": [{"id": null, "metadata": null, "upload": null, "download": null,
           "start": null, "chains": null, "rule": null, "rulePayload": null}, null]})",
       {RawConnection{}}},
      {"escapes in names",
       R"({"connections": [{"metadata": {"host": "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444"},
           "chains": ["\ud83d\ude80 fast", "tab\there \"q\" \\"], "id": "\u0000"}]})",
       {record(std::string(1, '\0'), {"", "", "", "", "", "", "пример.рф"}, 0, 0, "",
               {"🚀 fast", "tab\there \"q\" \\"}, "", "")}},
      {"huge and negative figures",
       R"({"connections": [
           {"upload": 18446744073709551615, "download": 9223372036854775807},
           {"upload": 1e300, "download": 99999999999999999999999},
           {"upload": -5, "download": -1e300, "metadata": {"sourcePort": 18446744073709551615,
                                                         "destinationPort": -9223372036854775808}},
           {"upload": 2.9, "download": 9.2233720368547758e18}]})",
       {record("", {}, kMax, kMax, "", {}, "", ""), record("", {}, kMax, kMax, "", {}, "", ""),
        record("", {"", "", "", "", "18446744073709551615", "-9223372036854775808", ""}, 0, 0, "",
               {}, "", ""),
        record("", {}, 2, kMax, "", {}, "", "")}},
      {"a repeated member counts with its last value",
       R"({"connections": [{"id": "a", "id": "b", "chains": ["x"], "chains": ["y", "z"],
           "metadata": {"host": "h", "network": "tcp"}, "metadata": {"network": "udp"},
           "upload": 5, "upload": "no"}]})",
       {record("b", {"udp", "", "", "", "", "", ""}, 0, 0, "", {"y", "z"}, "", "")}},
      {"entries that are no objects are skipped",
       R"({"connections": ["c1", 5, [{"id": "inner"}], {"id": "c2"}, true]})",
       {record("c2", {}, 0, 0, "", {}, "", "")}},
      {"an empty list", R"({"connections": []})", {}},
      {"no connections: null", R"({"connections": null, "downloadTotal": 0})", {}},
      {"no member at all", R"({"uploadTotal": 0})", {}},
      {"a later list replaces an earlier one",
       R"({"connections": [{"id": "old"}], "connections": [{"id": "new"}]})",
       {record("new", {}, 0, 0, "", {}, "", "")}},
      {"a later null empties the list",
       R"({"connections": [{"id": "old"}], "connections": null})",
       {}},
      {"escaped names, odd numbers and spacing",
       " \r\n\t{ \"connections\" : [ { \"\\u0069d\" : \"a\\/b\" , \"upload\" : 1E3 ,"
       " \"download\" : -0 , \"metadata\" : { \"sourcePort\" : -0 , \"destinationPort\" : 1e2 } ,"
       " \"start\" : -9223372036854775809 , \"rule\" : 0.5e-3 } ] } \n",
       {record("a/b", {"", "", "", "", "0", "", ""}, 1000, 0, "", {}, "", "")}},
      {"numbers near the edges of a double",
       R"({"connections": [{"upload": 1e-400, "download": 4.9e-324, "id": "tiny"},
                           {"upload": 1.7976931348623157e308, "download": -1.7976931348623157e308}]})",
       {record("tiny", {}, 0, 0, "", {}, "", ""), record("", {}, kMax, 0, "", {}, "", "")}},
      {"deep nesting in an unknown member",
       R"({"connections": [{"x": [[[[[[[[[[{"id": "deep"}]]]]]]]]]], "id": "top"}]})",
       {record("top", {}, 0, 0, "", {}, "", "")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE above adds the case name to every failure inside this pass.
    auto list = ParseConnections(c.body);
    ASSERT_TRUE(list) << list.error().Text();
    // The size is checked first, so the indexes below stay in range for both lists.
    ASSERT_EQ(list->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(doc((*list)[i]), doc(c.want[i])) << i;
  }
}

// Each failure text must contain one of three messages. Syntax errors, numbers outside a double,
// broken UTF-8 or escapes, raw control bytes and trailing text are reported as invalid JSON. A
// top-level value other than an object is reported as not an object. A connections member whose
// last value is not a list or null is reported as not a list. The 100000-deep array must come back
// as not an object, not as invalid JSON.
TEST(ParseConnections, AnUnusableAnswerIsAClearError) {
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {"", "not valid JSON"},
      {"<html>", "not valid JSON"},
      {R"({"connections": [{"id": "a")", "not valid JSON"},  // cut short
      {R"({"connections": []} trailing)", "not valid JSON"},
      {R"({"connections": [{"upload": 1e400}]})", "not valid JSON"},      // beyond a double
      {"{\"connections\": [{\"id\": \"\xff\xfe\"}]}", "not valid JSON"},  // not UTF-8
      {R"({"connections": [{"id": "\ud800"}]})", "not valid JSON"},       // a lone surrogate
      {R"({"connections": [{"id": "\udc00\ud800"}]})", "not valid JSON"},
      {R"({"connections": [{"id": "\ud800\u0041"}]})", "not valid JSON"},
      {R"({"connections": [{"id": "\x"}]})", "not valid JSON"},
      {"{\"connections\": [{\"id\": \"a\tb\"}]}", "not valid JSON"},          // a raw control byte
      {"{\"connections\": [{\"id\": \"\xed\xa0\x80\"}]}", "not valid JSON"},  // UTF-8 surrogate
      {"{\"connections\": [{\"id\": \"\xc0\xaf\"}]}", "not valid JSON"},      // overlong
      {"{\"connections\": [{\"id\": \"\xf4\x90\x80\x80\"}]}", "not valid JSON"},  // > U+10FFFF
      {"{\"connections\": [{\"id\": \"\xe2\x82\"}]}", "not valid JSON"},          // cut short
      {R"({"connections": [{"upload": 01}]})", "not valid JSON"},
      {R"({"connections": [{"upload": 1.}]})", "not valid JSON"},
      {R"({"connections": [{"upload": +1}]})", "not valid JSON"},
      {R"({"connections": [{"upload": NaN}]})", "not valid JSON"},
      {R"({"connections": [{"id": "a",}]})", "not valid JSON"},
      {R"({"connections": [{"id" "a"}]})", "not valid JSON"},
      {R"({"connections": [1,]})", "not valid JSON"},
      {R"({"connections": [{"id": tru}]})", "not valid JSON"},
      {R"({"connections": [}])", "not valid JSON"},
      {R"({"connections": []}})", "not valid JSON"},
      {R"([1, 2])", "not a JSON object"},
      {R"("connections")", "not a JSON object"},
      {"null", "not a JSON object"},
      {R"({"connections": {}})", "\"connections\" is not a list"},
      {R"({"connections": 5})", "\"connections\" is not a list"},
      {R"({"connections": [], "connections": "x"})", "\"connections\" is not a list"},
      {std::string(100000, '[') + std::string(100000, ']'), "not a JSON object"},
  };
  for (const Case& c : cases) {
    auto list = ParseConnections(c.body);
    // Only 60 characters of the body are printed, because the last body is 200000 characters long.
    ASSERT_FALSE(list) << c.body.substr(0, 60);
    // The check looks for the message inside the text, so the text may carry more words around it.
    EXPECT_NE(list.error().Text().find(c.error), std::string::npos)
        << c.body.substr(0, 60) << ": " << list.error().Text();
  }
}

// The appended text must match nlohmann's dump byte for byte. That covers the escaping of quotes,
// backslashes, slashes, control bytes, 0x7f, non-ASCII text and an embedded NUL, as well as the
// int64 maximum. The text already in the buffer must be kept.
TEST(AppendJSON, WritesWhatTheDocumentWouldDump) {
  std::vector<RawConnection> raw = {
      record("c1", {"tcp", "HTTP", "127.0.0.1", "", "50000", "443", "example.com"}, 100, 2048,
             "2026-12-15T10:00:00Z", {"node", "PROXY"}, "Match", ""),
      record("q\"\\/\b\f\n\r\t\x01\x1f\x7f", {"", "", "", "", "", "", "пример.рф 🚀"},
             std::numeric_limits<std::int64_t>::max(), 0, "", {}, "", std::string(1, '\0')),
  };
  // Now is 65 s after the first start, so that record shows "01:05". The second record has no
  // start.
  std::vector<ConnectionVO> list = ProcessConnections(raw, *ParseRFC3339("2026-12-15T10:01:05Z"));
  // The same check runs for the filled list and then for an empty one.
  for (const std::vector<ConnectionVO>& shown : {list, std::vector<ConnectionVO>{}}) {
    std::string text = "prefix:";
    AppendJSON(text, shown);
    EXPECT_EQ(text, "prefix:" + nlohmann::json(shown).dump());
  }
}

// Trimmed, any-case "DIRECT" and reject names count as built-in, whether they appear as the first
// chain entry or as the rule. An empty chain list is also treated as not proxied. With {"PROXY",
// "DIRECT"} only the first entry is looked at, so the connection is proxied.
TEST(IsProxyConnection, BuiltInOutboundsAndRulesAreNotProxied) {
  struct Case {
    std::vector<std::string> chains;
    std::string rule;
    bool proxied;
  } cases[] = {
      {{"node-a", "PROXY"}, "Match", true},
      {{}, "Match", false},
      {{"DIRECT"}, "Match", false},
      {{" direct "}, "Match", false},
      {{"REJECT-DROP"}, "Match", false},
      {{"node-a"}, " reject ", false},
      {{"node-a"}, "DIRECT", false},
      {{"PROXY", "DIRECT"}, "Match", true},  // only the final outbound counts
  };
  for (const Case& c : cases) {
    // A default record where only chains and rule are set, so nothing else can affect the outcome.
    RawConnection r;
    r.chains = c.chains;
    r.rule = c.rule;
    EXPECT_EQ(IsProxyConnection(r), c.proxied)
        << (c.chains.empty() ? "" : c.chains[0]) << " / " << c.rule;
  }
}

}  // namespace
}  // namespace tev::traffic
