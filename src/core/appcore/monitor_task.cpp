/*
 * One mutex guards the cancel function, the generation and the thread handle. Threads are always
 * joined after that lock is released.
 */
#include "core/appcore/monitor_task.h"

#include <utility>

namespace tev::appcore {

MonitorTask::~MonitorTask() { Stop(); }

bool MonitorTask::Start(const Context& parent, Body body) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (cancel_) return false;
    // The handle is joined outside the lock, because a finishing body still takes mu_ before it
    // exits.
    finished = std::move(thread_);  // a task that ended by itself
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = std::move(cancel);
    std::uint64_t gen = ++gen_;
    thread_ = std::thread([this, ctx = std::move(ctx), gen, body = std::move(body)] {
      body(ctx, gen);
      std::lock_guard done(mu_);
      // Only the task's own generation may clear cancel_, so a thread that finishes late never
      // marks a newer task as stopped.
      if (gen_ == gen) cancel_ = nullptr;
    });
  }
  if (finished.joinable()) finished.join();
  return true;
}

void MonitorTask::Stop() {
  std::thread running;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    cancel_ = nullptr;
    // The generation moves on even with no task running, so every earlier generation becomes stale
    // for Current.
    ++gen_;
    running = std::move(thread_);
  }
  if (running.joinable()) running.join();
}

bool MonitorTask::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(cancel_);
}

bool MonitorTask::Current(std::uint64_t gen) const {
  std::lock_guard lock(mu_);
  return gen_ == gen && cancel_;
}

}  // namespace tev::appcore
