// EventHub: hands every event frame to each open event stream, in order.
//
// Publishing never blocks: each subscriber has a bounded queue, and a
// subscriber that falls that far behind (a page that stopped reading) is cut
// off; its stream ends and the page reconnects and asks for a fresh state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tev::shell {

class EventHub {
 public:
  class Subscriber {
   public:
    enum class Status { Frame, Idle, Ended };
    struct Next {
      Status status;
      std::string frame;  // set for Frame
    };
    // Waits up to `wait` for the next frame. Ended once the hub closed or
    // this subscriber was cut off; Idle when nothing came in time.
    Next Pop(std::chrono::milliseconds wait);

   private:
    friend class EventHub;
    explicit Subscriber(std::size_t capacity) : capacity_(capacity) {}
    bool offer(const std::string& frame);  // false: it is full and now cut off
    void end();

    const std::size_t capacity_;
    std::mutex mu_;  // a leaf lock; never held while the hub's lock is wanted
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    bool ended_ = false;
  };

  explicit EventHub(std::size_t queueCapacity = 1024, std::size_t maxSubscribers = 8);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new subscriber, or nothing when the hub is closed or full.
  std::shared_ptr<Subscriber> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscriber>& sub);
  void Publish(const std::string& frame);
  // Ends every stream and refuses new ones.
  void Close();
  std::size_t SubscriberCount() const;

 private:
  const std::size_t capacity_;
  const std::size_t maxSubscribers_;
  mutable std::mutex mu_;  // guards subs_ and closed_; taken before a subscriber's lock
  std::vector<std::shared_ptr<Subscriber>> subs_;
  bool closed_ = false;
};

}  // namespace tev::shell
