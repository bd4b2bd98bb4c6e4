// The automatic delay tests through the controller, against devcore on the
// controller's fake clock: switching them on in the preferences runs a real
// batch 3 s later and switching them off ends the schedule; a launch with
// them on runs one 7 s after Bootstrap.
#include "delay_fixture.h"

namespace tev::appcore::test {
namespace {

class AutoDelayTests : public DelayFixture {
 protected:
  // The application log said it started an automatic batch for `reason`.
  bool triggered(std::size_t from, const std::string& reason) const {
    const std::string line = "Triggering auto delay test, reason: " + reason;
    for (const auto& e : eventsSince(from)) {
      if (e.name == "log-message" && e.args.dump().find(line) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until the supervisor's watchdog and the schedule's tasks sleep.
  void sleeping(std::size_t n) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    ASSERT_TRUE(fakeClock_.WaitForSleepers(n, ctx));
    cancel();
  }
  static AppBehavior withTests(AppBehavior b, bool on) {
    b.autoDelayTest = on;
    b.autoDelayTestInterval = 30;
    return b;
  }
};

TEST_F(AutoDelayTests, SwitchedOnTheyRunABatchSoonAndSwitchedOffTheyEnd) {
  Controller& c = build(&fakeClock_);
  c.Bootstrap(Context::Background(), {});
  EXPECT_FALSE(c.IsAutoDelayScheduled());

  std::size_t mark = sink_.Events().size();
  ASSERT_TRUE(Ok(c.SaveAppBehavior(withTests(c.Behavior.Get(), true))));
  EXPECT_TRUE(c.IsAutoDelayScheduled());
  sleeping(3);  // the watchdog, the test 3 s from now, the periodic one
  fakeClock_.Advance(3s);
  ASSERT_TRUE(Eventually([&] { return triggered(mark, "enabled"); }));
  // A real batch on a core started for it.
  ASSERT_TRUE(Eventually([&] { return !leafResults(mark, "fast").empty(); }));
  EXPECT_EQ(leafResults(mark, "fast").back()["delay"], 40);

  ASSERT_TRUE(Ok(c.SaveAppBehavior(withTests(c.Behavior.Get(), false))));
  EXPECT_FALSE(c.IsAutoDelayScheduled());
}

TEST_F(AutoDelayTests, ALaunchWithTheTestsOnRunsOneAfterSevenSeconds) {
  AppBehavior b;
  b.activeConfig = kProfileID;
  ASSERT_TRUE(SaveSetting("behavior", withTests(b, true)));
  Controller& c = build(&fakeClock_);
  std::size_t mark = sink_.Events().size();
  c.Bootstrap(Context::Background(), {});
  EXPECT_TRUE(c.IsAutoDelayScheduled());
  sleeping(3);
  fakeClock_.Advance(7s);
  ASSERT_TRUE(Eventually([&] { return triggered(mark, "startup"); }));
  ASSERT_TRUE(Eventually([&] { return !leafResults(mark, "fast").empty(); }));
}

}  // namespace
}  // namespace tev::appcore::test
