/*
 * Fans event frames out to per-stream queues. Publish holds the hub's lock and offers each frame
 * to every subscriber under that subscriber's own lock, dropping those whose offer fails. Pop runs
 * on the stream's thread and takes only the subscriber's lock, so the lock order is always hub,
 * then subscriber.
 */
#include "shell/event_hub.h"

#include <algorithm>

namespace tev::shell {

EventHub::Subscriber::Next EventHub::Subscriber::Pop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wake-ups. On a timeout with nothing queued the result is
  // Idle.
  cv_.wait_for(lock, wait, [&] { return !frames_.empty() || ended_; });
  // Queued frames come out before Ended, so frames published before Close still reach the page. A
  // cut-off subscriber has none left, because offer cleared them.
  if (!frames_.empty()) {
    Next next{Status::Frame, std::move(frames_.front())};
    frames_.pop_front();
    return next;
  }
  return {ended_ ? Status::Ended : Status::Idle, {}};
}

bool EventHub::Subscriber::offer(const std::string& frame) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  // With the default capacity of 1024, a frame that would be the 1025th unread one ends the stream
  // instead.
  if (frames_.size() >= capacity_) {
    // Dropping a frame silently would leave the page with a wrong picture;
    // ending the stream makes it reconnect and resynchronise.
    frames_.clear();
    ended_ = true;
    cv_.notify_all();
    return false;
  }
  frames_.push_back(frame);
  cv_.notify_one();
  return true;
}

void EventHub::Subscriber::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

EventHub::EventHub(std::size_t queueCapacity, std::size_t maxSubscribers)
    : capacity_(queueCapacity), maxSubscribers_(maxSubscribers) {}

EventHub::~EventHub() { Close(); }

std::shared_ptr<EventHub::Subscriber> EventHub::Subscribe() {
  std::lock_guard lock(mu_);
  if (closed_ || subs_.size() >= maxSubscribers_) return nullptr;
  // The constructor is private, so make_shared cannot call it.
  auto sub = std::shared_ptr<Subscriber>(new Subscriber(capacity_));
  subs_.push_back(sub);
  return sub;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  std::lock_guard lock(mu_);
  std::erase(subs_, sub);
}

void EventHub::Publish(const std::string& frame) {
  std::lock_guard lock(mu_);
  // A subscriber whose offer fails, because it was cut off or had already ended, is removed in the
  // same pass.
  std::erase_if(subs_, [&](const std::shared_ptr<Subscriber>& sub) { return !sub->offer(frame); });
}

void EventHub::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Each subscriber is ended, which wakes its Pop, and then forgotten, so a later Unsubscribe
  // finds nothing to remove.
  for (auto& sub : subs_) sub->end();
  subs_.clear();
}

std::size_t EventHub::SubscriberCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace tev::shell
