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

}  // namespace
}  // namespace tev
