// The traffic totals: from the core's rates and from the growth of the
// proxied connections' counters.
#include <gtest/gtest.h>

#include "core/appcore/traffic_account.h"

namespace tev::appcore {
namespace {

using namespace std::chrono_literals;

traffic::RawConnection conn(std::string id, std::int64_t up, std::int64_t down,
                            std::string outbound = "node-a") {
  traffic::RawConnection c;
  c.id = std::move(id);
  c.upload = up;
  c.download = down;
  c.chains = {std::move(outbound), "PROXY"};
  c.rule = "Match";
  return c;
}

class TrafficAccountTest : public ::testing::Test {
 protected:
  void SetUp() override { account_.Begin(t0_); }
  WallTime at(std::chrono::milliseconds d) const { return t0_ + d; }

  WallTime t0_ = *ParseRFC3339("2026-12-15T12:00:00Z");
  TrafficAccount account_;
};

TEST_F(TrafficAccountTest, RatesAddRateTimesTheTimeSinceTheLastSample) {
  TrafficSnapshot s = account_.AddRates("1.00 KB", "2.00 KB", 1024, 2048, at(500ms));
  EXPECT_EQ(s.up, "1.00 KB/s");
  EXPECT_EQ(s.down, "2.00 KB/s");
  EXPECT_EQ(s.uploadTotalRaw, 512);
  EXPECT_EQ(s.downloadTotalRaw, 1024);
  s = account_.AddRates("1.00 KB", "0 B", 1024, 0, at(1500ms));
  EXPECT_EQ(s.uploadTotalRaw, 512 + 1024);
  EXPECT_EQ(s.uploadTotal, "1.50 KB");
  EXPECT_EQ(s.downloadTotalRaw, 1024);
}

TEST_F(TrafficAccountTest, AGapOfTenSecondsOrABackwardStepAddsNothing) {
  struct Case {
    std::chrono::milliseconds since;
    std::int64_t added;
  } cases[] = {{10s, 0}, {9999ms, 9999}, {-1s, 0}, {0ms, 0}};
  for (const Case& c : cases) {
    account_.Reset(t0_);
    TrafficSnapshot s = account_.AddRates("1000 B", "0 B", 1000, 0, at(c.since));
    EXPECT_EQ(s.uploadTotalRaw, c.added) << c.since.count();
  }
  // The sample after a gap measures from the gap's end.
  account_.Reset(t0_);
  account_.AddRates("1000 B", "0 B", 1000, 0, at(60s));
  EXPECT_EQ(account_.AddRates("1000 B", "0 B", 1000, 0, at(61s)).uploadTotalRaw, 1000);
}

TEST_F(TrafficAccountTest, ConnectionsCountTheirGrowthFromTheSecondSampleOn) {
  // First sight: nothing counts, whatever the counters say.
  TrafficSnapshot s = account_.AddConnections({conn("a", 5000, 9000)}, at(1s));
  EXPECT_EQ(s.up, "0 B/s");
  EXPECT_EQ(s.uploadTotalRaw, 0);
  // Growth counts; a direct connection never does; a new one starts counting next time.
  s = account_.AddConnections(
      {conn("a", 5000 + 2048, 9000 + 4096), conn("d", 100, 100, "DIRECT"), conn("b", 700, 700)},
      at(3s));
  EXPECT_EQ(s.uploadTotalRaw, 2048);
  EXPECT_EQ(s.downloadTotalRaw, 4096);
  EXPECT_EQ(s.up, "1.00 KB/s");  // 2048 bytes over 2 s
  EXPECT_EQ(s.down, "2.00 KB/s");
  // Counters that went down (a restarted core reusing an id) add nothing;
  // the growth of "b" does.
  s = account_.AddConnections({conn("a", 10, 10), conn("b", 800, 700)}, at(4s));
  EXPECT_EQ(s.uploadTotalRaw, 2048 + 100);
  EXPECT_EQ(s.downloadTotalRaw, 4096);
}

TEST_F(TrafficAccountTest, ConnectionSamplesWithoutElapsedTimeUseOneSecond) {
  account_.AddConnections({conn("a", 0, 0)}, at(1s));
  // The clock did not move (or went back): the bytes are real all the same.
  TrafficSnapshot s = account_.AddConnections({conn("a", 3000, 0)}, at(1s));
  EXPECT_DOUBLE_EQ(s.upRaw, 3000);
  EXPECT_EQ(s.uploadTotalRaw, 3000);
}

TEST_F(TrafficAccountTest, ResetZeroesTotalsAndForgetsConnections) {
  account_.AddConnections({conn("a", 0, 0)}, at(1s));
  account_.AddConnections({conn("a", 4096, 0)}, at(2s));
  EXPECT_EQ(account_.Zero().uploadTotalRaw, 4096);
  EXPECT_EQ(account_.Zero().up, "0 B/s");
  account_.Reset(at(2s));
  TrafficSnapshot s = account_.AddConnections({conn("a", 8192, 0)}, at(3s));
  EXPECT_EQ(s.uploadTotalRaw, 0);  // "a" is new again after the reset
  EXPECT_EQ(s.uploadTotal, "0 B");
  nlohmann::json j = s;
  for (const char* key : {"up", "down", "upRaw", "downRaw", "uploadTotal", "downloadTotal",
                          "uploadTotalRaw", "downloadTotalRaw"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
}

}  // namespace
}  // namespace tev::appcore
