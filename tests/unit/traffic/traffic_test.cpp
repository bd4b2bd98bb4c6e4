// The traffic formatting and the reading of the core's connection list.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.text) << c.n;
}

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

TEST(FormatDuration, MinutesAreNotWrapped) {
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
  EXPECT_EQ(b.upload, 1500);
  EXPECT_EQ(b.download, 0);
  EXPECT_EQ(b.metadata.sourcePort, "5");  // a number, taken as its text
  EXPECT_EQ(b.metadata.destinationPort, "80");
  EXPECT_EQ(b.chains, (std::vector<std::string>{"DIRECT"}));

  std::vector<ConnectionVO> shown = ProcessConnections(*list, *ParseRFC3339("2026-12-15T12:00:05Z"));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].uploadStr, "100 B");
  EXPECT_EQ(shown[0].downloadStr, "2.00 KB");
  EXPECT_EQ(shown[0].durationStr, "120:04");
  nlohmann::json j = shown[0];
  EXPECT_EQ(j["metadata"]["destinationPort"], "443");
  EXPECT_EQ(j["durationStr"], "120:04");
  EXPECT_EQ(j["chains"][1], "PROXY");
}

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
    if (list) {
      EXPECT_TRUE(list->empty()) << c.body;
    }
  }
}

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
    RawConnection r;
    r.chains = c.chains;
    r.rule = c.rule;
    EXPECT_EQ(IsProxyConnection(r), c.proxied) << (c.chains.empty() ? "" : c.chains[0]) << " / "
                                               << c.rule;
  }
}

}  // namespace
}  // namespace tev::traffic
