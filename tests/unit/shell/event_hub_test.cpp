// The fan-out of events: order per stream, a reader that stops reading is cut
// off instead of holding up the others, and closing ends every stream.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "shell/event_hub.h"

namespace tev::shell {
namespace {

using namespace std::chrono_literals;
using Status = EventHub::Subscriber::Status;

TEST(EventHub, SlowReaderIsCutOffWhileOthersKeepEverything) {
  EventHub hub(3, 4);
  auto slow = hub.Subscribe();
  auto fast = hub.Subscribe();
  ASSERT_TRUE(slow && fast);
  for (int i = 0; i < 5; ++i) {
    hub.Publish(std::to_string(i));
    auto next = fast->Pop(0ms);
    ASSERT_EQ(next.status, Status::Frame);
    EXPECT_EQ(next.frame, std::to_string(i));
  }
  // The fourth frame found the slow queue full: it ended, its backlog dropped.
  EXPECT_EQ(slow->Pop(0ms).status, Status::Ended);
  EXPECT_EQ(hub.SubscriberCount(), 1u);
  EXPECT_EQ(fast->Pop(0ms).status, Status::Idle);
}

TEST(EventHub, LimitsStreamsAndCloseEndsThemAll) {
  EventHub hub(8, 2);
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  EXPECT_FALSE(hub.Subscribe());
  hub.Unsubscribe(b);
  auto c = hub.Subscribe();
  ASSERT_TRUE(c);

  std::thread waiter([&] { EXPECT_EQ(a->Pop(60s).status, Status::Ended); });
  hub.Close();
  waiter.join();
  EXPECT_EQ(c->Pop(0ms).status, Status::Ended);
  EXPECT_FALSE(hub.Subscribe());
}

}  // namespace
}  // namespace tev::shell
