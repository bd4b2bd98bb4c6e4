/*
 * TaskGroup runs each task on a thread of its own, with a shared cancellable child context. Each
 * task has a flag that is set when it finishes, so finished threads are joined whenever the next
 * task starts. Stop closes the group under the mutex before it cancels and joins. Ticker is a
 * single-task group looping on Clock::Sleep.
 */
#include "base/concurrency.h"

#include <cassert>

namespace tev {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { Stop(); }

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  reapFinishedLocked();
  // The flag is set only after `fn` returns, so reapFinishedLocked joins only threads that have
  // already finished.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), ctx = ctx_, finished] {
                          fn(ctx);
                          finished->store(true, std::memory_order_release);
                        }),
                        finished});
  return true;
}

void TaskGroup::reapFinishedLocked() {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load(std::memory_order_acquire)) return false;
    t.thread.join();  // returns at once: the task has finished
    return true;
  });
}

std::vector<TaskGroup::Task> TaskGroup::takeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(tasks_, {});
}

void TaskGroup::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set before cancelling, so no task can be added after Wait has drained the list.
    stopping_ = true;
  }
  cancel_();
  Wait();
}

void TaskGroup::Wait() {
  // Tasks may start further tasks while we join, so drain until none are left.
  for (auto tasks = takeAll(); !tasks.empty(); tasks = takeAll()) {
    for (Task& t : tasks) {
      assert(t.thread.get_id() != std::this_thread::get_id() &&
             "TaskGroup joined from its own task");
      t.thread.join();
    }
  }
}

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds interval, std::function<void()> tick) {
  // The loop ends when Sleep reports that the group's context was cancelled.
  group_.Go([&clock, interval, tick = std::move(tick)](const Context& ctx) {
    while (clock.Sleep(interval, ctx)) tick();
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() { group_.Stop(); }

}  // namespace tev
