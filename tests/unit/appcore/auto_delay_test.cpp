// The automatic delay-test scheduler on a fake clock: when the immediate
// test comes for each reason, the periodic tests and their interval read on
// every tick, a refresh replacing the schedule, and nothing at all while the
// preference is off or before the application's context is set.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/appcore/auto_delay.h"
#include "support/test_support.h"

namespace tev::appcore {
namespace {

using namespace std::chrono_literals;
using Reasons = std::vector<std::string>;

class AutoDelay : public ::testing::Test {
 protected:
  AutoDelay() {
    pref_.autoDelayTest = true;
    pref_.autoDelayTestInterval = 10;
  }

  void set(bool on, std::int64_t minutes) {
    std::lock_guard lock(mu_);
    pref_.autoDelayTest = on;
    pref_.autoDelayTestInterval = minutes;
  }
  Reasons started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Waits until `n` schedule tasks sleep on the clock: a refresh's tasks
  // start in the background.
  void sleeping(std::size_t n) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    ASSERT_TRUE(clock_.WaitForSleepers(n, ctx));
    cancel();
  }
  // Moves the clock and waits until the woken tasks have slept again (or
  // ended): `calls` more entries into Sleep.
  void advance(std::chrono::nanoseconds d, std::size_t calls) {
    std::size_t before = clock_.SleepCalls();
    clock_.Advance(d);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    ASSERT_TRUE(clock_.WaitForSleepCalls(before + calls, ctx));
    cancel();
  }

  FakeClock clock_;
  std::mutex mu_;
  AppBehavior pref_;
  Reasons started_;
  AutoDelayScheduler scheduler_{clock_,
                                {.behavior =
                                     [this] {
                                       std::lock_guard lock(mu_);
                                       return pref_;
                                     },
                                 .startBatch =
                                     [this](const std::string& reason) {
                                       std::lock_guard lock(mu_);
                                       started_.push_back(reason);
                                     }}};
};

TEST(AutoDelayWait, ByReason) {
  const std::vector<std::pair<std::string, std::chrono::seconds>> cases = {
      {"enabled", 3s}, {"startup", 7s}, {"restore", 15s}, {"scheduled", 5s}, {"", 5s}};
  for (const auto& [reason, wait] : cases) {
    EXPECT_EQ(AutoDelayImmediateWait(reason), wait) << reason;
  }
}

TEST_F(AutoDelay, AnImmediateTestWaitsForItsReasonThenTheIntervalRepeats) {
  scheduler_.SetAppContext(Context::Background());
  scheduler_.Refresh({.Immediate = true, .Reason = "startup"});
  sleeping(2);  // the immediate test and the periodic one
  clock_.Advance(6s);
  EXPECT_TRUE(started().empty());
  // The immediate task ends after its test: nothing sleeps again for it.
  clock_.Advance(1s);
  ASSERT_TRUE(tev::test::Eventually([&] { return started() == Reasons{"startup"}; }));
  advance(10min - 7s, 1);
  EXPECT_EQ(started(), (Reasons{"startup", "scheduled"}));
  advance(10min, 1);
  EXPECT_EQ(started(), (Reasons{"startup", "scheduled", "scheduled"}));
}

TEST_F(AutoDelay, TheIntervalIsReadOnEveryTick) {
  scheduler_.SetAppContext(Context::Background());
  scheduler_.Refresh({});
  sleeping(1);
  set(true, 0);  // not positive: an hour, from the next sleep on
  advance(10min, 1);
  EXPECT_EQ(started(), Reasons{"scheduled"});
  advance(59min, 0);
  EXPECT_EQ(started(), Reasons{"scheduled"});
  advance(1min, 1);
  EXPECT_EQ(started(), (Reasons{"scheduled", "scheduled"}));
}

TEST_F(AutoDelay, ARefreshReplacesTheScheduleAndOffEndsIt) {
  scheduler_.SetAppContext(Context::Background());
  scheduler_.Refresh({.Immediate = true, .Reason = "enabled"});
  sleeping(2);
  // The old schedule's immediate test and its tick never come.
  scheduler_.Refresh({});
  sleeping(1);
  advance(9min, 0);
  EXPECT_TRUE(started().empty());
  advance(1min, 1);
  EXPECT_EQ(started(), Reasons{"scheduled"});

  set(false, 10);
  scheduler_.Refresh({.Immediate = true, .Reason = "enabled"});
  EXPECT_FALSE(scheduler_.Running());
  clock_.Advance(2h);
  EXPECT_EQ(started(), Reasons{"scheduled"});
}

TEST_F(AutoDelay, NothingRunsWhenThePreferenceWentOffOrBeforeTheAppContext) {
  // No application context yet: the schedule runs, its tests are skipped.
  scheduler_.Refresh({});
  ASSERT_TRUE(scheduler_.Running());
  sleeping(1);
  advance(10min, 1);
  EXPECT_TRUE(started().empty());

  scheduler_.SetAppContext(Context::Background());
  set(false, 10);  // switched off without a refresh: the tick skips its test
  advance(10min, 1);
  EXPECT_TRUE(started().empty());
  set(true, 10);
  advance(10min, 1);
  EXPECT_EQ(started(), Reasons{"scheduled"});
}

TEST_F(AutoDelay, StopEndsTheScheduleForGood) {
  scheduler_.SetAppContext(Context::Background());
  scheduler_.Refresh({});
  sleeping(1);
  scheduler_.Stop();
  EXPECT_FALSE(scheduler_.Running());
  scheduler_.Refresh({.Immediate = true, .Reason = "enabled"});
  EXPECT_FALSE(scheduler_.Running());
  clock_.Advance(2h);
  EXPECT_TRUE(started().empty());
}

TEST_F(AutoDelay, TheApplicationContextEndsTheSchedule) {
  auto [app, cancel] = WithCancel(Context::Background());
  scheduler_.SetAppContext(app);
  scheduler_.Refresh({.Immediate = true, .Reason = "startup"});
  sleeping(2);
  cancel();
  clock_.Advance(2h);
  scheduler_.Stop();  // joins the tasks: whatever they did is done
  EXPECT_TRUE(started().empty());
}

}  // namespace
}  // namespace tev::appcore
