// Bootstrap with devcore as the core: a normal launch starts disconnected
// whatever the previous run wanted; a launch by the start-up task with
// restoreOnStartup brings the previous connection back on its schedule, and
// ends with everything off and a notice when it cannot.
#include <algorithm>
#include <array>
#include <thread>

#include "supervisor_fixture.h"

namespace tev::appcore::test {
namespace {

class Bootstrap : public SupervisorFixture {
 protected:
  // What the previous run left: the preference and the wish to be connected.
  void previousRun(bool restoreOnStartup, const std::string& activeConfig) {
    AppBehavior b;
    b.activeConfig = activeConfig;
    b.restoreOnStartup = restoreOnStartup;
    ASSERT_TRUE(SaveSetting("behavior", b));
    DesiredStateStore previous;
    previous.Load();
    ASSERT_TRUE(previous.SetAndSave(true, true, false, activeConfig, "rule"));
  }

  // Lets the fake clock run `d` once `before` threads sleep on it (the
  // watchdog, and the restore job while it waits), then waits until `after`
  // sleep again, their work done.
  void pass(std::chrono::seconds d, std::size_t before = 2, std::size_t after = 2) {
    auto [ctx, release] = WithTimeout(Context::Background(), 60s);
    ASSERT_TRUE(fakeClock_.WaitForSleepers(before, ctx));
    fakeClock_.Advance(d);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fakeClock_.WaitForSleepers(after, ctx));
    release();
  }

  bool notified(std::size_t mark, const std::string& text) const {
    std::vector<std::string> errors = errorsSince(mark);
    return std::find(errors.begin(), errors.end(), text) != errors.end();
  }

  static bool switchesOff(const DesiredState& d) {
    return !d.coreRunning && !d.systemProxy && !d.tun;
  }
};

TEST_F(Bootstrap, ANormalLaunchStartsDisconnected) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restoreOnStartup" : "no restoreOnStartup");
    previousRun(restore, kProfileID);
    Controller& c = build(&fakeClock_);
    c.Bootstrap(Context::Background(), {.IsStartupLaunch = false});
    EXPECT_TRUE(switchesOff(c.Desired.Get()));
    EXPECT_EQ(c.Desired.Get().activeConfig, kProfileID) << "the profile is kept";
    pass(10s, 1, 1);
    expectAllOff(c);
    ctl_.reset();
  }
}

TEST_F(Bootstrap, AStartupLaunchRestoresThePreviousConnection) {
  previousRun(true, kProfileID);
  Controller& c = build(&fakeClock_);
  c.Bootstrap(Context::Background(), {.IsStartupLaunch = true});
  EXPECT_TRUE(c.Desired.Get().systemProxy) << "kept until the restore decides";
  pass(1s);
  EXPECT_FALSE(core_.IsRunning()) << "the first attempt waits 2 s";
  pass(1s, 2, 1);
  ASSERT_TRUE(Eventually([&] { return Logged("Восстановление запуска успешно (attempt 1)"); }));
  ProxyNow p = ReadProxy();
  EXPECT_TRUE(p.enabled);
  EXPECT_TRUE(Listening(p.port));
  EXPECT_TRUE(c.GetAppState().isRunning);
  EXPECT_TRUE(c.GetAppState().actualSystemProxy);
  c.DisableAll();
}

TEST_F(Bootstrap, ACauseNoRetryMendsEndsTheRestoreAtOnce) {
  previousRun(true, "");
  Controller& c = build(&fakeClock_);
  std::size_t mark = sink_.Events().size();
  c.Bootstrap(Context::Background(), {.IsStartupLaunch = true});
  pass(2s, 2, 1);
  ASSERT_TRUE(Eventually([&] { return switchesOff(c.Desired.Get()); }));
  EXPECT_TRUE(notified(mark, "Восстановление запуска не удалось: конфигурация ещё не добавлена"));
  EXPECT_TRUE(Eventually([] {
    return Logged(
        "Восстановление запуска прервано (нет активной конфигурации) — состояние "
        "сброшено, интерфейс покажет «выключено»");
  }));
  expectAllOff(c);
}

// A profile the builder refuses fails every attempt: five of them, after
// 2, 5, 10, 20 and 40 s, then the notice and everything off.
TEST_F(Bootstrap, FiveFailedAttemptsEndWithTheNotice) {
  previousRun(true, kProfileID);
  WriteText(clash::SubscriptionsDir() / (std::string(kProfileID) + ".yaml"),
            "proxies: []\nrules:\n  - MATCH,NOWHERE\n");
  Controller& c = build(&fakeClock_);
  std::size_t mark = sink_.Events().size();
  c.Bootstrap(Context::Background(), {.IsStartupLaunch = true});
  const std::array<int, 5> waits = {2, 5, 10, 20, 40};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const std::string line =
        "Восстановление запуска не удалось attempt=" + std::to_string(i + 1) + ": ";
    auto attempted = [&] {
      for (const auto& e : logger::Buffer().GetAll()) {
        if (e.payload.starts_with(line)) return true;
      }
      return false;
    };
    pass(std::chrono::seconds(waits[i] - 1));
    EXPECT_FALSE(attempted()) << "attempt " << i + 1 << " came early";
    const bool last = i + 1 == waits.size();
    pass(1s, 2, last ? 1 : 2);
    if (!last) {
      EXPECT_TRUE(Eventually(attempted)) << "attempt " << i + 1;
    }
  }
  ASSERT_TRUE(Eventually([&] { return switchesOff(c.Desired.Get()); }));
  EXPECT_TRUE(
      notified(mark, "Не удалось восстановить VPN после запуска системы — включите вручную"));
  EXPECT_TRUE(Eventually([] {
    return Logged(
        "Восстановление запуска прервано (исчерпаны попытки) — состояние сброшено, "
        "интерфейс покажет «выключено»");
  }));
  expectAllOff(c);
}

}  // namespace
}  // namespace tev::appcore::test
