// The on-demand delay core against devcore, on the controller's fake
// clock: started by a test when no core runs, shared by the tests that
// follow, stopped 15 s after the last one; kept when the user starts the
// core meanwhile; gone at once with DisableAll; refused without a profile.
// The warm-up after a fresh start shows in devcore's history of a node.
#include "delay_fixture.h"

namespace tev::appcore::test {
namespace {

using Names = std::vector<std::string>;

class DelayCore : public DelayFixture {
 protected:
  // The stop timer is asleep on the fake clock (nothing else sleeps on it:
  // the supervisor's loop is not started).
  void timerArmed() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    ASSERT_TRUE(fakeClock_.WaitForSleepers(1, ctx));
    cancel();
  }
  void testFast(Controller& c) {
    Result<int> delay = c.Delay.TestProxy(Context::Background(), "fast");
    ASSERT_TRUE(delay) << delay.error().Text();
    EXPECT_EQ(*delay, 40);
  }
  // The core still runs a moment after the clock moved (it would have
  // been stopped by then).
  void stillRunningAfterAMoment(std::uint32_t pid) {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(core_.IsRunning());
    EXPECT_EQ(CorePid(), pid);
  }
};

TEST_F(DelayCore, StartsOnDemandAndStopsFifteenSecondsAfterTheLastTest) {
  Controller& c = build(&fakeClock_);
  ASSERT_FALSE(core_.IsRunning());
  testFast(c);
  ASSERT_TRUE(core_.IsRunning());
  std::uint32_t pid = CorePid();
  // A delay core is not the user's: the page still shows the core off.
  EXPECT_FALSE(c.IsUserRunning());
  EXPECT_FALSE(c.GetAppState().isRunning);

  // Back to back: the same core, its timer started again by each release.
  timerArmed();
  fakeClock_.Advance(10s);
  testFast(c);
  EXPECT_EQ(CorePid(), pid);
  timerArmed();
  fakeClock_.Advance(14s);
  stillRunningAfterAMoment(pid);
  fakeClock_.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return !core_.IsRunning(); }));
  EXPECT_FALSE(Listening(apiPort_));

  // The next test starts a new one.
  testFast(c);
  EXPECT_TRUE(core_.IsRunning());
  EXPECT_NE(CorePid(), pid);
}

TEST_F(DelayCore, AUserStartDuringTheIdleTimeKeepsTheCore) {
  Controller& c = build(&fakeClock_);
  testFast(c);
  std::uint32_t pid = CorePid();
  timerArmed();
  userCoreOn(c);
  EXPECT_EQ(CorePid(), pid);  // taken over, not restarted
  EXPECT_TRUE(c.IsUserRunning());
  EXPECT_TRUE(c.GetAppState().isRunning);
  fakeClock_.Advance(16s);
  stillRunningAfterAMoment(pid);
  // Tests on the user's core leave it alone too.
  testFast(c);
  fakeClock_.Advance(16s);
  stillRunningAfterAMoment(pid);
  EXPECT_TRUE(c.ToggleSystemProxy(Context::Background(), false));
  expectAllOff(c);
}

TEST_F(DelayCore, DisableAllStopsADelayCoreAtOnce) {
  Controller& c = build(&fakeClock_);
  testFast(c);
  timerArmed();
  c.DisableAll();
  EXPECT_FALSE(core_.IsRunning());
  // The timer is gone with it: a later test starts its own core and the
  // old timer's time passing does nothing to it.
  testFast(c);
  std::uint32_t pid = CorePid();
  fakeClock_.Advance(5s);
  stillRunningAfterAMoment(pid);
}

// Within 20 s of a start the first probe is short (2.5 s) and a failed one
// is tried once more; later a test is one probe of 8 s. "lag" answers after
// 2.7 s: devcore records a failure, then its delay.
TEST_F(DelayCore, WarmUpProbesAfterAFreshStart) {
  Controller& c = build(&fakeClock_);
  Result<int> warm = c.Delay.TestProxy(Context::Background(), "lag");
  ASSERT_TRUE(warm) << warm.error().Text();
  EXPECT_EQ(*warm, 2700);
  EXPECT_EQ(history("lag"), (std::vector<int>{0, 2700}));

  userCoreOn(c);  // the core's start time is now
  fakeClock_.Advance(21s);
  Result<int> settled = c.Delay.TestProxy(Context::Background(), "lag");
  ASSERT_TRUE(settled) << settled.error().Text();
  EXPECT_EQ(history("lag"), (std::vector<int>{0, 2700, 2700}));
}

TEST_F(DelayCore, NoProfileNoCore) {
  AppBehavior b;
  b.activeConfig = "";
  ASSERT_TRUE(SaveSetting("behavior", b));
  Controller& c = build(&fakeClock_);
  const std::string kText = "Сначала выберите и примените конфигурацию в управлении подписками";
  Result<int> single = c.Delay.TestProxy(Context::Background(), "fast");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Text(), kText);
  std::size_t mark = sink_.Events().size();
  c.Delay.TestAllProxies(Context::Background(), {});
  EXPECT_EQ(textsSince(mark, "proxy-test-finished"),
            Names{"Не удалось запустить тест задержки: " + kText});
  EXPECT_FALSE(core_.IsRunning());
}

}  // namespace
}  // namespace tev::appcore::test
