// The one background task of a live monitor, with generations.
//
// Start runs the body on its own thread unless a task already runs; Stop
// cancels it, joins it and moves to the next generation. The body is given
// its generation and asks Current(gen) right before each emission, so a task
// that was stopped never emits afterwards, even while it is still finishing
// a request. Start and Stop may be called from any thread except the task's
// own; the destructor stops.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace tev::appcore {

class MonitorTask {
 public:
  using Body = std::function<void(const Context& ctx, std::uint64_t gen)>;

  MonitorTask() = default;
  ~MonitorTask();
  MonitorTask(const MonitorTask&) = delete;
  MonitorTask& operator=(const MonitorTask&) = delete;

  // Starts `body` under a context derived from `parent`; false (and nothing
  // started) when a task of the current generation runs.
  bool Start(const Context& parent, Body body);
  void Stop();
  bool Running() const;
  // True while `gen` is the running task's generation.
  bool Current(std::uint64_t gen) const;

 private:
  mutable std::mutex mu_;  // a leaf lock; never held across a join
  CancelFunc cancel_;      // set while a task of generation gen_ runs
  std::uint64_t gen_ = 0;
  std::thread thread_;
};

}  // namespace tev::appcore
