/*
 * Checks the clock utilities: FakeClock sleeps that end only through Advance or a cancelled
 * context, the HH:MM:SS local format, RFC 3339 parsing and formatting, and the breakdown of a time
 * point into UTC and local calendar fields. The FakeClock tests first wait until a sleeper is
 * registered, so time moves only once the sleep has begun.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>

using namespace std::chrono_literals;

namespace tev {
namespace {

TEST(FakeClock, SleepEndsOnlyWhenTimeIsAdvanced) {
  FakeClock clock;
  // Bounds the wait for the sleeper, so a sleep that never registers fails the test instead of
  // hanging it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(10s, Context::Background()));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1, ctx));
  clock.Advance(9s);
  // 9 of the 10 seconds is not enough; the last second ends the sleep.
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(FakeClock, SleepReturnsFalseWhenContextEnds) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    clock.WaitForSleepers(1, Context::Background());
    cancel();
  });
  EXPECT_FALSE(clock.Sleep(1h, ctx));
}

TEST(FormatLocalClock, IsTwoDigitsEach) {
  std::string t = FormatLocalClock(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d\d:\d\d:\d\d)"))) << t;
}

TEST(RFC3339, ReadsTheCoresTimestamps) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // Every accepted spelling denotes 2025-02-28 07:48:25 UTC. 15:48:25+08:00 minus eight hours and
  // 02:18:25-05:30 plus five and a half hours give the same instant. Digits past the ninth
  // fraction digit are dropped. An offset must be HH:MM below 24 hours, a zone is required, and
  // trailing text is refused.
  const WallTime base = sys_days{2025y / February / 28} + 7h + 48min + 25s;
  struct Case {
    const char* text;
    std::optional<WallTime> want;
  } cases[] = {
      {"2025-02-28T07:48:25Z", base},
      {"2025-02-28T07:48:25z", base},
      {"2025-02-28t07:48:25Z", base},
      {"2025-02-28 07:48:25Z", base},
      {"2025-02-28T15:48:25+08:00", base},
      {"2025-02-28T02:18:25-05:30", base},
      {"2025-02-28T07:48:25.5Z", base + 500ms},
      {"2025-02-28T15:48:25.123456789+08:00", base + 123456789ns},
      {"2025-02-28T07:48:25.1234567891234Z", base + 123456789ns},
      {"2025-03-01T00:00:00+16:11", sys_days{2025y / February / 28} + 7h + 49min},
      {"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-02-28T24:00:00Z", std::nullopt},
      {"2025-02-28T07:60:00Z", std::nullopt},
      {"2025-02-28T07:48:25", std::nullopt},
      {"2025-02-28T07:48:25.Z", std::nullopt},
      {"2025-02-28T07:48:25+0800", std::nullopt},
      {"2025-02-28T07:48:25+24:00", std::nullopt},
      {"2025-2-28T07:48:25Z", std::nullopt},
      {"2025-02-28T07:48:25Z ", std::nullopt},
      {"", std::nullopt},
      {"вчера", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<WallTime> got = ParseRFC3339(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      // Every accepted value must also survive a format-and-parse round trip.
      EXPECT_EQ(ParseRFC3339(FormatRFC3339(*got)), got);
    }
  }
  // Formatting always writes UTC with nine fraction digits, so 5 ms becomes .005000000.
  EXPECT_EQ(FormatRFC3339(base + 5ms), "2025-02-28T07:48:25.005000000Z");
}

TEST(UTCTime, CalendarFieldsInUTC) {
  struct Case {
    std::int64_t unix;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {1900000000, 2030, 3, 17, 17, 46, 40},
      {951782400, 2000, 2, 29, 0, 0, 0},  // a leap day
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.unix);
    std::tm tm = UTCTime(WallTime(std::chrono::seconds(k.unix)));
    // tm counts years from 1900 and months from zero.
    EXPECT_EQ(tm.tm_year + 1900, k.year);
    EXPECT_EQ(tm.tm_mon + 1, k.month);
    EXPECT_EQ(tm.tm_mday, k.day);
    EXPECT_EQ(tm.tm_hour, k.hour);
    EXPECT_EQ(tm.tm_min, k.minute);
    EXPECT_EQ(tm.tm_sec, k.second);
  }
}

// The fields the C library gives for the local zone, whatever that zone is.
TEST(LocalTime, CalendarFieldsInTheLocalZone) {
  auto fields = [](const std::tm& tm) {
    return std::tuple(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      tm.tm_isdst);
  };
  for (std::time_t unix : {std::time_t{0}, std::time_t{951782400}, std::time_t{1900000000}}) {
    SCOPED_TRACE(unix);
    // The expected fields come from std::localtime itself, including the DST flag, so the test
    // holds in any time zone.
    std::tm want = *std::localtime(&unix);
    EXPECT_EQ(fields(LocalTime(std::chrono::system_clock::from_time_t(unix))), fields(want));
  }
}

}  // namespace
}  // namespace tev
