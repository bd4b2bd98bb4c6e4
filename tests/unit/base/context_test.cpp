#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace tev {
namespace {

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Wait(1ms));
}

TEST(Context, CancelReachesChildrenButNotParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);

  cancelChild();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_TRUE(IsError(*grandchild.Err(), ErrCanceled));
  cancelParent();
  cancelGrandchild();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(IsError(*child.Err(), ErrCanceled));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  ctx.WaitDone();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  // Cancelling afterwards does not change why it ended.
  cancel();
  EXPECT_TRUE(IsError(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, ChildDeadlineIsNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Context::Background(), 30ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.WaitDone();
  EXPECT_TRUE(IsError(*child.Err(), ErrDeadlineExceeded));
}

TEST(Context, ParentDeadlineReachesChildAsDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 10ms);
  auto [child, c2] = WithCancel(parent);
  child.WaitDone();
  EXPECT_TRUE(IsError(*child.Err(), ErrDeadlineExceeded));
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.Wait(1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Context, WaitReturnsFalseWhenTimeRunsOutFirst) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Wait(5ms));
  cancel();
}

TEST(Context, TokenStopsOnDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  std::stop_token token = ctx.Token();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, token, [] { return false; });
  EXPECT_TRUE(token.stop_requested());
}

// The timer wakes at the deadline of a context cancelled in time and finds
// nothing pending (every WithTimeout that finishes early). It must go on
// firing later deadlines. There is no condition to wait for here: the fault
// is the timer's own wake-up at a deadline that is no longer registered, so
// the test lets that moment pass. The debug-containers build turns the fault
// (a look at the first entry of an empty map) into an abort.
TEST(Context, TimerOutlivesTheCancelOfTheLastPendingDeadline) {
  for (int round = 0; round < 3; ++round) {
    auto [early, cancelEarly] = WithTimeout(Context::Background(), 10ms);
    cancelEarly();
    std::this_thread::sleep_until(*early.Deadline() + 20ms);
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  // The token is stopped only by the timer thread (Err() would settle an
  // overdue deadline itself).
  std::stop_token token = ctx.Token();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Ends when the token stops, or after 30 s when the timer is gone.
  (void)cv.wait_for(lock, token, 30s, [] { return false; });
  EXPECT_TRUE(token.stop_requested()) << "the deadline timer no longer fires";
  cancel();
}

TEST(Context, ManyConcurrentCancelsAreSafe) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  std::vector<ContextPair> kids;
  for (int i = 0; i < 200; ++i) kids.push_back(WithTimeout(root, std::chrono::milliseconds(i % 7)));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kids, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < kids.size(); i += 4) kids[i].cancel();
    });
  }
  cancelRoot();
  threads.clear();
  for (auto& k : kids) EXPECT_TRUE(k.ctx.Done());
}

}  // namespace
}  // namespace tev
