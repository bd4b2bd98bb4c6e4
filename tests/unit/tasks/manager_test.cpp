/*
 * Tests the task manager, which runs named jobs in the background and reports each one to a sink
 * as events named after the task with -start, -success, -error or -cancelled. Run replaces a
 * running job of the same name by cancelling it. RunIfIdle starts a job only when none of that
 * name is registered, and Cancel ends a job's context. Shutdown or destruction cancels and waits
 * for every job. RecordingSink keeps the events for the checks, and latches hold jobs at known
 * points so the calls happen in a fixed order.
 */
#include "core/tasks/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/test_support.h"

using namespace std::chrono_literals;

namespace tev::tasks {
namespace {

using test::RecordingSink;

TEST(Manager, SuccessErrorAndSilentSuccess) {
  RecordingSink sink;
  Manager m(sink);
  m.Run(Context::Background(), "core-update", true, [](const Context&) -> Status { return {}; });
  ASSERT_TRUE(sink.WaitFor("core-update-success"));
  m.Run(Context::Background(), "driver-install", true,
        [](const Context&) -> Status { return Fail("нет прав"); });
  ASSERT_TRUE(sink.WaitFor("driver-install-error"));
  // With false the job still reports its start; the checks below expect no success event for it.
  m.Run(Context::Background(), "quiet", false, [](const Context&) -> Status { return {}; });
  m.Shutdown();

  std::vector<std::string> names = sink.Names();
  auto count = [&](const std::string& n) { return std::count(names.begin(), names.end(), n); };
  EXPECT_EQ(count("core-update-start"), 1);
  EXPECT_EQ(count("driver-install-start"), 1);
  EXPECT_EQ(count("quiet-start"), 1);
  EXPECT_EQ(count("quiet-success"), 0);
  for (const auto& e : sink.Events()) {
    if (e.name == "driver-install-error") {
      // Only the error event carries an argument, the failure text; every other event has an empty
      // array.
      EXPECT_EQ(e.args, nlohmann::json::array({"нет прав"}));
    } else {
      EXPECT_EQ(e.args, nlohmann::json::array());
    }
  }
}

TEST(Manager, RunReplacesAndTheOldEndDoesNotRemoveTheNewHandle) {
  RecordingSink sink;
  Manager m(sink);
  test::Latch firstRunning(1);
  test::Latch releaseSecond(1);
  m.Run(Context::Background(), "subs-update", true, [&](const Context& ctx) -> Status {
    firstRunning.count_down();
    ctx.WaitDone();
    // Once replaced, the job fails with its context's own error, which the manager reports as
    // cancelled.
    return Fail(*ctx.Err());
  });
  firstRunning.wait();
  m.Run(Context::Background(), "subs-update", true, [&](const Context&) -> Status {
    releaseSecond.wait();
    return {};
  });
  // The replaced job's end arrives while the second job is still held by its latch.
  ASSERT_TRUE(sink.WaitFor("subs-update-cancelled"));
  // The first job has ended; the second is still registered.
  EXPECT_TRUE(m.IsRunning("subs-update"));
  // The second job is still registered under the name, so RunIfIdle refuses to start another.
  EXPECT_FALSE(m.RunIfIdle(Context::Background(), "subs-update", true,
                           [](const Context&) -> Status { return {}; }));
  releaseSecond.count_down();
  ASSERT_TRUE(sink.WaitFor("subs-update-success"));
  // The handle is removed only after the job ends, which can be after the success event, hence the
  // polling.
  EXPECT_TRUE(test::Eventually([&] { return !m.IsRunning("subs-update"); }));
}

TEST(Manager, RunIfIdleRefusesWhileRunningAndEmitsNothing) {
  RecordingSink sink;
  Manager m(sink);
  test::Latch release(1);
  ASSERT_TRUE(
      m.RunIfIdle(Context::Background(), "app-update-flow", false, [&](const Context&) -> Status {
        release.wait();
        return {};
      }));
  ASSERT_TRUE(sink.WaitFor("app-update-flow-start"));
  std::atomic<bool> secondRan{false};
  EXPECT_FALSE(
      m.RunIfIdle(Context::Background(), "app-update-flow", false, [&](const Context&) -> Status {
        secondRan = true;
        return {};
      }));
  release.count_down();
  m.Shutdown();
  EXPECT_FALSE(secondRan.load());
  // The refused RunIfIdle added no event and its job never ran.
  EXPECT_EQ(sink.Names(), std::vector<std::string>{"app-update-flow-start"});
}

TEST(Manager, CancelledJobThatIgnoresCancellationStillSucceeds) {
  RecordingSink sink;
  Manager m(sink);
  test::Latch running(1), cancelled(1);
  m.Run(Context::Background(), "core-update-check", true, [&](const Context&) -> Status {
    running.count_down();
    cancelled.wait();
    return {};
  });
  running.wait();
  m.Cancel("core-update-check");
  // Cancel removes the registration at once, even though the job is still running.
  EXPECT_FALSE(m.IsRunning("core-update-check"));
  cancelled.count_down();
  // A job that returns success after being cancelled is still reported as a success.
  ASSERT_TRUE(sink.WaitFor("core-update-check-success"));
  m.Cancel("no-such-task");  // no effect
}

TEST(Manager, CancelledErrorIsReportedAsCancelledWithoutText) {
  RecordingSink sink;
  Manager m(sink);
  m.RunIfIdle(Context::Background(), "app-update-flow", false, [](const Context& ctx) -> Status {
    ctx.WaitDone();
    return Fail("interrupted");
  });
  ASSERT_TRUE(sink.WaitFor("app-update-flow-start"));
  m.Cancel("app-update-flow");
  // Any failure after a cancel is reported as cancelled. The job's own text is dropped and no
  // error event is sent.
  ASSERT_TRUE(sink.WaitFor("app-update-flow-cancelled"));
  m.Shutdown();
  for (const auto& e : sink.Events()) EXPECT_NE(e.name, "app-update-flow-error");
}

TEST(Manager, ShutdownCancelsAndJoinsEverything) {
  RecordingSink sink;
  std::atomic<int> ended{0};
  {
    Manager m(sink);
    for (std::string name : {"a", "b", "c"}) {
      m.Run(Context::Background(), name, true, [&](const Context& ctx) -> Status {
        ctx.WaitDone();
        ++ended;
        return Fail(*ctx.Err());
      });
    }
  }
  // Leaving the scope destroyed the manager, which must have cancelled and waited for all three
  // jobs before ended is read.
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace tev::tasks
