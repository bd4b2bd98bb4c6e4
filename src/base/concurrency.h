// Concurrency helpers shared by the whole program.
//
//  TaskGroup       owns background tasks; Stop() cancels their context and joins
//                  them, so no thread outlives its owner.
//  BoundedQueue<T> a queue with a fixed capacity whose TryPush never blocks
//                  (an offer to a full queue is refused, and the caller drops it).
//  Ticker          calls a function every interval of an injectable Clock.
//  SingleFlight    concurrent callers of one key share one run and its result.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace tev {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread with the group's context. Refused (false)
  // once Stop() has begun.
  bool Go(std::function<void(const Context&)> fn);

  // Cancels the group's context and joins every task. Must not be called from
  // one of the group's own tasks. Idempotent.
  void Stop();

  // Joins every task without cancelling them.
  void Wait();

  const Context& ctx() const { return ctx_; }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapFinishedLocked();
  std::vector<Task> takeAll();

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;  // guards tasks_ and stopping_
  std::vector<Task> tasks_;
  bool stopping_ = false;
};

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Non-blocking offer: false when the queue is full or closed.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // Blocks until an item is there, the queue is closed and drained, or `ctx` ends.
  std::optional<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.WaitFor(lock, cv_, [&] { return !items_.empty() || closed_; })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Refuses further offers and wakes every waiting Pop once the queue is empty.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

class Ticker {
 public:
  // Calls `tick` every `interval` of `clock`, first after one interval, on a
  // thread of its own, until Stop() or destruction. A slow tick delays the next.
  Ticker(Clock& clock, std::chrono::nanoseconds interval, std::function<void()> tick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop();

 private:
  TaskGroup group_;
};

template <typename Key, typename Value>
class SingleFlight {
 public:
  struct Outcome {
    Value value;
    bool shared;  // true when this caller joined a run that another caller started
  };

  // Runs `fn` unless a run for `key` is already under way, in which case the
  // caller waits for that run's result instead. Once a run finishes, the next
  // call starts a fresh one.
  Outcome Do(const Key& key, const std::function<Value()>& fn) {
    std::shared_future<Value> pending;
    std::promise<Value> promise;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        pending = it->second;
      } else {
        calls_.emplace(key, promise.get_future().share());
      }
    }
    if (pending.valid()) return {pending.get(), true};

    std::optional<Value> value;
    try {
      value.emplace(fn());
    } catch (...) {
      promise.set_exception(std::current_exception());
      forget(key);
      throw;
    }
    promise.set_value(*value);
    forget(key);
    return {std::move(*value), false};
  }

 private:
  void forget(const Key& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

  std::mutex mu_;
  std::map<Key, std::shared_future<Value>> calls_;
};

}  // namespace tev
