// The task runner: named, cancellable background jobs, at most one per name.
//
// Each job runs on its own thread, owned by the Manager and joined by
// Shutdown() or the destructor. Its start and end reach the page as events
// named after the task: "<name>-start", then "<name>-success" (no error and
// the success flag set), "<name>-cancelled" (an error after its context was
// cancelled) or "<name>-error" with the error's text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/concurrency.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event_sink.h"

namespace tev::tasks {

using Job = std::function<Status(const Context&)>;

class Manager {
 public:
  explicit Manager(EventSink& sink);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts `job` under `name`; a running task of that name is cancelled first
  // and replaced.
  void Run(const Context& ctx, const std::string& name, bool emitSuccess, Job job);
  // Starts `job` only when no task of that name is registered; false means
  // nothing was started (and nothing emitted).
  bool RunIfIdle(const Context& ctx, const std::string& name, bool emitSuccess, Job job);
  // Cancels the named task and forgets it; no effect if there is none.
  void Cancel(const std::string& name);
  bool IsRunning(const std::string& name) const;

  // Cancels every task and waits for all of them to end.
  void Shutdown();

 private:
  struct Handle {
    std::uint64_t id;
    CancelFunc cancel;
  };
  bool start(const Context& ctx, const std::string& name, bool emitSuccess, Job job, bool replace);
  void runJob(const Context& jobCtx, const std::string& name, std::uint64_t id, bool emitSuccess,
              const Job& job);

  EventSink& sink_;
  mutable std::mutex mu_;  // guards handles_ and lastId_; never held while a job or Emit runs
  std::map<std::string, Handle> handles_;
  std::uint64_t lastId_ = 0;
  TaskGroup jobs_;  // last: destroyed (joined) first
};

}  // namespace tev::tasks
