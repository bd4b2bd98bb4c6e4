#include "base/clock.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace std::chrono_literals;

namespace tev {
namespace {

TEST(FakeClock, SleepEndsOnlyWhenTimeIsAdvanced) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(10s, Context::Background()));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1, ctx));
  clock.Advance(9s);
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

// Seconds since the Unix epoch, with nanoseconds, of a parsed timestamp.
std::optional<std::chrono::nanoseconds> sinceEpoch(std::string_view text) {
  std::optional<WallTime> t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch());
}

TEST(RFC3339, ReadsTheForms) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    std::optional<std::int64_t> ns;  // nullopt: refused
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-02-28T15:48:25.123456789+08:00", 1740728905123456789},
      {"2025-02-28T07:48:25.123456789Z", 1740728905123456789},
      {"2025-02-28 07:48:25.5z", 1740728905500000000},
      {"2025-02-28t07:48:25-01:30", 1740734305000000000},
      {"2024-02-29T00:00:00Z", 1709164800000000000},  // a leap day
      {"2025-02-28T07:48:25.1234567891Z", 1740728905123456789},  // tenth digit dropped
      {"2025-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-02-28T24:00:00Z", std::nullopt},
      {"2025-02-28T07:48:25", std::nullopt},  // no zone
      {"2025-02-28T07:48:25.Z", std::nullopt},
      {"2025-02-28T07:48:25Z ", std::nullopt},
      {"2025-2-28T07:48:25Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<nanoseconds> got = sinceEpoch(c.text);
    ASSERT_EQ(got.has_value(), c.ns.has_value());
    if (c.ns) {
      EXPECT_EQ(got->count(), *c.ns);
    }
  }
}

TEST(RFC3339, FormatsWhatItReads) {
  WallTime t = *ParseRFC3339("2026-12-15T22:01:26.000000042+03:00");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-15T19:01:26.000000042Z");
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(t)), t);
}

}  // namespace
}  // namespace tev
