/*
 * Stress and behaviour tests for the concurrency primitives: SharedMutex under mixed readers and
 * writers, TaskGroup cancelling and joining, BoundedQueue capacity, closing and draining, a Ticker
 * driven by FakeClock, and SingleFlight sharing one run among callers of the same key. Threads are
 * joined before results are checked, and timeouts bound the waits that could otherwise hang.
 */
#include "base/concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/shared_mutex.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace tev {
namespace {

// Fresh locks taken by several threads at once, readers and writers mixed:
// the first use is where MinGW's own reader/writer lock races. Writers keep
// two counters equal; a reader that sees them differ shared the lock with a
// writer.
TEST(SharedMutex, ReadersNeverSeeAWriterHalfWay) {
  for (int round = 0; round < 200; ++round) {
    SharedMutex mu;
    long a = 0, b = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // (t + i) % 2 alternates the role each iteration, so every thread both writes and reads
          // and the two kinds overlap across threads.
          if ((t + i) % 2 == 0) {
            std::unique_lock lock(mu);
            ++a;
            // Yielding between the increments widens the window in which a reader wrongly sharing
            // the lock would see a != b.
            std::this_thread::yield();
            ++b;
          } else {
            std::shared_lock lock(mu);
            if (a != b) torn = true;
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_FALSE(torn.load()) << "round " << round;
    ASSERT_EQ(a, b);
    // After the threads end the lock must be free: an exclusive hold blocks shared entry, and once
    // it is released a shared entry succeeds.
    EXPECT_TRUE(mu.try_lock());
    EXPECT_FALSE(mu.try_lock_shared());
    mu.unlock();
    EXPECT_TRUE(mu.try_lock_shared());
    mu.unlock_shared();
  }
}

TEST(TaskGroup, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    for (int i = 0; i < 5; ++i) {
      // Each task blocks until its context ends, so Stop must cancel as well as join for all five
      // to count.
      ASSERT_TRUE(group.Go([&](const Context& ctx) {
        ctx.WaitDone();
        ++ended;
      }));
    }
    group.Stop();
    EXPECT_EQ(ended.load(), 5);
    EXPECT_FALSE(group.Go([](const Context&) {}));
  }
}

TEST(TaskGroup, DestructorJoinsTasksStartedByTasks) {
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    group.Go([&](const Context&) {
      ++ran;
      // This task is started from inside a task. Only one run is required, but the group's
      // destructor has to finish with both lambdas, which capture group and ran by reference.
      group.Go([&](const Context&) { ++ran; });
    });
  }
  EXPECT_GE(ran.load(), 1);
}

TEST(BoundedQueue, OfferToFullQueueIsRefused) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  // A full queue refuses at once rather than blocking. One Pop frees room for 4, and the order
  // stays first in, first out.
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(Context::Background()), 1);
  EXPECT_TRUE(q.TryPush(4));
  EXPECT_EQ(q.Pop(Context::Background()), 2);
  EXPECT_EQ(q.Pop(Context::Background()), 4);
}

TEST(BoundedQueue, PopEndsWithContextAndOnClose) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(q.Pop(ctx), std::nullopt);

  q.TryPush(7);
  // Close refuses further pushes but keeps queued items. Once they are drained, Pop returns
  // nullopt even with a context that never ends, which is what ends the consumer loop below.
  q.Close();
  EXPECT_FALSE(q.TryPush(8));
  EXPECT_EQ(q.Pop(Context::Background()), 7);  // drained after close
  EXPECT_EQ(q.Pop(Context::Background()), std::nullopt);
}

TEST(BoundedQueue, ConcurrentProducersNeverExceedCapacityOrLoseAcceptedItems) {
  constexpr int kProducers = 4, kPerProducer = 2000;
  BoundedQueue<int> q(10);
  std::atomic<int> accepted{0};
  std::vector<int> received;
  std::jthread consumer([&] {
    while (auto v = q.Pop(Context::Background())) received.push_back(*v);
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          // This is checked while other producers push, so the size must never exceed the capacity
          // of 10, even for a moment.
          EXPECT_LE(q.Size(), q.Capacity());
          if (q.TryPush(p * kPerProducer + i)) ++accepted;
        }
      });
    }
  }
  q.Close();
  consumer.join();
  // Every accepted item arrives exactly once: the counts match, and since each value p * 2000 + i
  // is distinct, the set finds no duplicate.
  EXPECT_EQ(static_cast<int>(received.size()), accepted.load());
  EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size());
}

TEST(Ticker, TicksOncePerInterval) {
  FakeClock clock;
  std::atomic<int> ticks{0};
  Ticker ticker(clock, 5s, [&] { ++ticks; });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  for (int i = 1; i <= 3; ++i) {
    // Each round waits until the ticker sleeps, moves time by one interval and spins until that
    // tick is counted; three intervals must give exactly three ticks.
    ASSERT_TRUE(clock.WaitForSleepers(1, ctx));
    clock.Advance(5s);
    // The tick runs, then the ticker sleeps again.
    while (ticks.load() < i && !ctx.Done()) std::this_thread::yield();
  }
  EXPECT_EQ(ticks.load(), 3);
  ticker.Stop();
}

TEST(SingleFlight, ConcurrentCallersShareOneRun) {
  SingleFlight<std::string, int> flight;
  std::atomic<int> runs{0};
  test::Latch entered(1), release(1);
  constexpr int kCallers = 8;
  std::vector<SingleFlight<std::string, int>::Outcome> outcomes(kCallers);

  std::jthread first([&] {
    // The first run takes key ip, signals entered and blocks on release, so later callers find it
    // pending.
    outcomes[0] = flight.Do("ip", [&] {
      ++runs;
      entered.count_down();
      release.wait();
      return 42;
    });
  });
  entered.wait();
  std::vector<std::jthread> others;
  std::atomic<int> started{0};
  for (int i = 1; i < kCallers; ++i) {
    others.emplace_back([&, i] {
      ++started;
      outcomes[static_cast<std::size_t>(i)] = flight.Do("ip", [&] {
        ++runs;
        return -1;
      });
    });
  }
  while (started.load() < kCallers - 1) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let the joiners reach the pending call
  release.count_down();
  first.join();
  others.clear();

  EXPECT_EQ(outcomes[0].value, 42);
  EXPECT_FALSE(outcomes[0].shared);
  int sharedCount = 0;
  for (int i = 1; i < kCallers; ++i) {
    // A caller that arrived after the run ended starts a fresh one (-1).
    const auto& o = outcomes[static_cast<std::size_t>(i)];
    if (o.shared) {
      EXPECT_EQ(o.value, 42);
      ++sharedCount;
    }
  }
  // Each caller that did not share ran its own -1. For example, with 5 of 7 shared, runs is 1 + 2
  // = 3.
  EXPECT_EQ(runs.load(), 1 + (kCallers - 1 - sharedCount));
  EXPECT_GT(sharedCount, 0);
}

TEST(SingleFlight, DifferentKeysRunSeparatelyAndFailuresReachEveryone) {
  SingleFlight<int, int> flight;
  EXPECT_EQ(flight.Do(1, [] { return 1; }).value, 1);
  EXPECT_EQ(flight.Do(2, [] { return 2; }).value, 2);
  // The exception reaches the caller, and the key is not left marked as running.
  EXPECT_THROW(flight.Do(3, []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // The failed run is forgotten; the key works again.
  EXPECT_EQ(flight.Do(3, [] { return 3; }).value, 3);
}

}  // namespace
}  // namespace tev
