/*
 * Runs named jobs on the Manager's TaskGroup, each under a child context, and maps each name to
 * the id and cancel function of its latest registration. start registers under the lock, then
 * hands the job to the group. The job's thread emits the start event, runs the job, removes the
 * entry only if the id is still its own, and emits the outcome. Shutdown cancels every registered
 * context, then stops the group.
 */
#include "core/tasks/manager.h"

#include <chrono>

namespace tev::tasks {

Manager::Manager(EventSink& sink) : sink_(sink) {}

Manager::~Manager() { Shutdown(); }

void Manager::Run(const Context& ctx, const std::string& name, bool emitSuccess, Job job) {
  start(ctx, name, emitSuccess, std::move(job), true);
}

bool Manager::RunIfIdle(const Context& ctx, const std::string& name, bool emitSuccess, Job job) {
  return start(ctx, name, emitSuccess, std::move(job), false);
}

bool Manager::start(const Context& ctx, const std::string& name, bool emitSuccess, Job job,
                    bool replace) {
  ContextPair child = WithCancel(ctx);
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(name);
    if (it != handles_.end()) {
      if (!replace) return false;
      // The old job runs on until it notices cancellation; its entry is overwritten below, and the
      // id check in runJob keeps it from erasing the new one.
      it->second.cancel();
    }
    // The id is the registration time in Unix nanoseconds, kept strictly
    // increasing so two registrations in one clock tick stay distinct.
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // e.g. now 1000 with lastId_ 1000 gives 1001.
    id = std::max<std::uint64_t>(static_cast<std::uint64_t>(now), lastId_ + 1);
    lastId_ = id;
    handles_[name] = Handle{id, child.cancel};
  }
  bool started = jobs_.Go([this, jobCtx = child.ctx, name, id, emitSuccess, job = std::move(job)](
                              const Context&) { runJob(jobCtx, name, id, emitSuccess, job); });
  if (!started) {
    // Shutting down: the task is not run, so it must not stay registered.
    std::lock_guard lock(mu_);
    auto it = handles_.find(name);
    if (it != handles_.end() && it->second.id == id) handles_.erase(it);
  }
  return started;
}

void Manager::runJob(const Context& jobCtx, const std::string& name, std::uint64_t id,
                     bool emitSuccess, const Job& job) {
  sink_.Emit(name + "-start");
  // Runs without mu_, so the job may call back into the Manager.
  Status result = job(jobCtx);
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(name);
    if (it != handles_.end() && it->second.id == id) handles_.erase(it);
  }
  if (result) {
    if (emitSuccess) sink_.Emit(name + "-success");
  } else if (jobCtx.Done()) {
    sink_.Emit(name + "-cancelled");
  } else {
    sink_.Emit(name + "-error", result.error().Text());
  }
}

void Manager::Cancel(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = handles_.find(name);
  if (it == handles_.end()) return;
  it->second.cancel();
  // Erased at once; the job later finds no entry and still emits its outcome.
  handles_.erase(it);
}

bool Manager::IsRunning(const std::string& name) const {
  std::lock_guard lock(mu_);
  return handles_.contains(name);
}

void Manager::Shutdown() {
  {
    std::lock_guard lock(mu_);
    for (auto& [name, handle] : handles_) handle.cancel();
  }
  // Every job has been asked to end before the group is stopped.
  jobs_.Stop();
}

}  // namespace tev::tasks
