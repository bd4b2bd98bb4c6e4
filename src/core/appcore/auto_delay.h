// The automatic delay-test scheduler.
//
// While the autoDelayTest preference is on, one automatic batch runs every
// autoDelayTestInterval minutes (60 when it is not positive); a refresh may
// also ask for one soon, how soon depending on why ("enabled" 3 s,
// "startup" 7 s, "restore" 15 s, anything else 5 s). There is at most one
// schedule at a time: each refresh replaces the one before, and a refresh
// with the preference off just ends it.
//
// The scheduler reads the preferences on every tick and starts batches
// through a hook that must return at once; it takes no lock of its caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/concurrency.h"
#include "base/context.h"
#include "core/appcore/behavior.h"

namespace tev::appcore {

struct AutoDelayRefresh {
  bool Immediate = false;  // one test soon, besides the periodic ones
  std::string Reason;
};

// How long an immediate automatic test waits after a refresh for `reason`.
std::chrono::seconds AutoDelayImmediateWait(std::string_view reason);

class AutoDelayScheduler {
 public:
  struct Hooks {
    std::function<AppBehavior()> behavior;
    // Starts one automatic batch in the background; returns at once.
    std::function<void(const std::string& reason)> startBatch;
  };

  AutoDelayScheduler(Clock& clock, Hooks hooks);
  ~AutoDelayScheduler();  // Stop()
  AutoDelayScheduler(const AutoDelayScheduler&) = delete;
  AutoDelayScheduler& operator=(const AutoDelayScheduler&) = delete;

  // The application's context: schedules started from now on end with it,
  // and no test runs before it is set.
  void SetAppContext(const Context& ctx);
  // Ends the running schedule and, when the preference is on, starts anew.
  void Refresh(const AutoDelayRefresh& refresh);
  // Ends the running schedule and joins its tasks; later refreshes start
  // nothing.
  void Stop();
  bool Running() const;

 private:
  void runPeriodic(const Context& ctx);
  void runOne(const Context& ctx, const std::string& reason);

  Clock& clock_;
  Hooks hooks_;
  std::atomic<bool> hasApp_ = false;
  mutable std::mutex mu_;  // guards app_, tasks_ and stopped_; the tasks never take it
  Context app_ = Context::Background();
  std::unique_ptr<TaskGroup> tasks_;  // the running schedule, if any
  bool stopped_ = false;
};

}  // namespace tev::appcore
