/*
 * Each context is a shared ContextState node. Cancelling one records its error once and then
 * requests stop on its std::stop_source. A child registers a stop_callback on its parent's source
 * and keeps the earlier of the two deadlines. One process-wide DeadlineTimer thread cancels states
 * whose deadlines pass; it holds only weak pointers, so it never keeps a dropped context alive.
 * Err() also settles a passed deadline itself.
 */
#include "base/context.h"

#include <map>
#include <thread>

namespace tev {
namespace detail {

struct ContextState {
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<ContextState> parent;

  mutable std::mutex mu;
  std::optional<Error> err;  // set once, before source is stopped
  // 0 means no timer entry; ids from Add start at 1.
  std::uint64_t timerId = 0;

  // Cancels this context when the parent ends. Declared last so it is
  // destroyed first, before anything it touches.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
};

}  // namespace detail

namespace {

using detail::ContextState;

void cancelState(ContextState& s, const Error& why);

// Fires deadlines. One thread for the whole process, started on first use and
// joined when the program exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  // The id breaks ties between equal deadlines, and pre-incrementing keeps it from ever being 0.
  std::uint64_t Add(const std::shared_ptr<ContextState>& s, SteadyTime when) {
    std::lock_guard lock(mu_);
    std::uint64_t id = ++nextId_;
    entries_.emplace(Key{when, id}, s);
    cv_.notify_one();
    return id;
  }

  void Remove(SteadyTime when, std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<SteadyTime, std::uint64_t>;

  DeadlineTimer() : thread_([this](const std::stop_token& st) { loop(st); }) {}

  void loop(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin();
      // The earliest entry is not due yet, so wait for it.
      if (first->first.first > std::chrono::steady_clock::now()) {
        SteadyTime when = first->first.first;
        // Wake early for an earlier deadline, or when this one was removed
        // (cancelled in time) and nothing is pending any more.
        cv_.wait_until(lock, st, when,
                       [&] { return entries_.empty() || entries_.begin()->first.first < when; });
        continue;
      }
      // The entry is erased and the lock released before cancelling, because cancelState calls
      // Remove, which takes this same mutex.
      std::weak_ptr<ContextState> weak = first->second;
      entries_.erase(first);
      lock.unlock();
      // A state that is already destroyed is skipped.
      if (auto s = weak.lock()) cancelState(*s, ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  std::uint64_t nextId_ = 0;
  std::jthread thread_;  // last: started after, stopped before the members above
};

void cancelState(ContextState& s, const Error& why) {
  {
    std::lock_guard lock(s.mu);
    // The first cause is kept: a deadline passing after an explicit cancel leaves ErrCanceled.
    if (s.err) return;
    s.err = why;
    // Remove takes the timer's mutex while s.mu is held; the timer thread drops its own lock
    // before calling cancelState, so locks are always taken state first, timer second.
    if (s.timerId != 0) DeadlineTimer::Instance().Remove(*s.deadline, s.timerId);
  }
  // Outside the lock, because request_stop runs the children's callbacks, which lock this state's
  // mu to read its error.
  s.source.request_stop();
}

// A deadline may pass a moment before the timer thread gets to it; readers
// settle it themselves so that Err() is exact.
void settleDeadline(ContextState& s) {
  if (s.deadline && std::chrono::steady_clock::now() >= *s.deadline) {
    cancelState(s, ErrDeadlineExceeded);
  }
}

std::shared_ptr<ContextState> makeChild(const std::shared_ptr<ContextState>& parent,
                                        std::optional<SteadyTime> deadline) {
  auto s = std::make_shared<ContextState>();
  s->deadline = deadline;
  if (parent) {
    // Example: a parent deadline 5s away and a child asking for 10s gives the child 5s.
    if (parent->deadline && (!s->deadline || *parent->deadline < *s->deadline)) {
      s->deadline = parent->deadline;
    }
    s->parent = parent;
    ContextState* raw = s.get();
    ContextState* up = parent.get();
    // If the parent is already stopped, the callback runs inside this constructor, so the child
    // starts cancelled with the parent's error.
    s->parentLink.emplace(parent->source.get_token(), std::function<void()>([raw, up] {
                            std::optional<Error> why;
                            {
                              std::lock_guard lock(up->mu);
                              why = up->err;
                            }
                            // value_or covers a parent that has no recorded error.
                            cancelState(*raw, why.value_or(ErrCanceled));
                          }));
  }
  if (s->deadline) {
    std::lock_guard lock(s->mu);
    // A child that was cancelled at birth gets no timer entry, and its timerId stays 0.
    if (!s->err) s->timerId = DeadlineTimer::Instance().Add(s, *s->deadline);
  }
  return s;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  settleDeadline(*state_);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::stop_token Context::Token() const {
  return state_ ? state_->source.get_token() : std::stop_token{};
}

bool Context::Wait(std::chrono::nanoseconds d) const {
  // The background context never ends, so this is a plain sleep that reports false.
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  SteadyTime until = std::chrono::steady_clock::now() + d;
  // Wakes at the deadline if that comes before `d`, and Done() then settles it.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // The predicate is always false, so only a stop request or the time limit ends the wait.
  cv.wait_until(lock, Token(), until, [] { return false; });
  return Done();
}

void Context::WaitDone() const {
  if (!state_) {
    // Nothing ever ends the background context.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Never returns.
    cv.wait(lock, [] { return false; });
  }
  while (!Done()) Wait(std::chrono::hours(1));
}

ContextPair WithCancel(const Context& parent) {
  auto s = makeChild(parent.state_, std::nullopt);
  std::weak_ptr<ContextState> weak = s;
  // The cancel function holds only a weak pointer, so calling it after every copy of the Context
  // is gone does nothing.
  return {Context(s), [weak] {
            if (auto st = weak.lock()) cancelState(*st, ErrCanceled);
          }};
}

ContextPair WithDeadline(const Context& parent, SteadyTime deadline) {
  auto s = makeChild(parent.state_, deadline);
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) cancelState(*st, ErrCanceled);
          }};
}

ContextPair WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  // The timeout becomes a steady-clock deadline measured from this call.
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace tev
