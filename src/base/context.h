// Context: cancellation and deadlines for blocking work.
//
// Every blocking call (HTTP, waits, sleeps, process start) takes a Context and
// returns promptly once it is done. Contexts form a tree: cancelling a parent
// cancels its children, and a child's deadline is never later than its
// parent's. Copies of a Context share one state.
//
//   auto [ctx, cancel] = WithTimeout(parent, 3s);
//   if (ctx.Wait(500ms)) return Fail(*ctx.Err());  // ended early
//
// Err() tells why a context ended: ErrCanceled ("context canceled") or
// ErrDeadlineExceeded ("context deadline exceeded"); callers that match on
// those words keep working.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tev {

inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

using SteadyTime = std::chrono::steady_clock::time_point;
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextState;
}

class Context {
 public:
  // The root context: never cancelled, no deadline. A default-constructed
  // Context is the root context too.
  Context() = default;
  static Context Background();

  bool Done() const;
  // Why the context ended; empty while it runs.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Sleeps for `d` or until the context ends; true when it ended.
  bool Wait(std::chrono::nanoseconds d) const;
  // Blocks until the context ends (forever for Background).
  void WaitDone() const;

  // Waits on `cv` until `pred` holds or the context ends; returns pred().
  template <typename Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
               Pred pred) const {
    std::optional<SteadyTime> dl = Deadline();
    if (dl) return cv.wait_until(lock, Token(), *dl, pred);
    return cv.wait(lock, Token(), pred);
  }

  // A token that is stopped when the context ends (by cancellation or deadline).
  std::stop_token Token() const;

 private:
  friend struct ContextPair WithCancel(const Context&);
  friend struct ContextPair WithDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ContextState> state_;
};

struct ContextPair {
  Context ctx;
  CancelFunc cancel;
};

ContextPair WithCancel(const Context& parent);
ContextPair WithDeadline(const Context& parent, SteadyTime deadline);
ContextPair WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace tev
