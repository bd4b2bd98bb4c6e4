// Watchers for the two ways a process ends without asking its own code:
// a request from outside to end, and a fatal fault.
//
// TerminationWatcher runs a function once, on a thread of its own, when the
// process is asked to end: SIGINT, SIGTERM, SIGHUP on POSIX; Ctrl+C,
// Ctrl+Break, console close, log-off and shutdown on Windows (Windows ends
// the process as soon as the console handler returns, so the handler waits
// for the function, at most 5 s).
//
// CrashWatcher runs a function when the process faults: SIGSEGV, SIGBUS,
// SIGILL, SIGFPE and SIGABRT on POSIX; an unhandled SEH exception and the C
// runtime's abort on Windows. The faulting thread does nothing but wake the
// watcher's thread (async-signal-safe: a write to a pipe, or SetEvent) and
// wait for it, at most `limit`; then the fault takes its course as if no
// handler were there (the default action, a core dump, Windows error
// reporting).
//
// One watcher of each kind per process. Destroying a watcher uninstalls its
// handlers and joins its thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace tev::sys {

class TerminationWatcher {
 public:
  static Result<std::unique_ptr<TerminationWatcher>> Start(std::function<void()> fn);
  ~TerminationWatcher();
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

  struct Impl;

 private:
  explicit TerminationWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class CrashWatcher {
 public:
  // `fn` gets a short name of the fault ("SIGSEGV", "SEH 0xC0000005", ...).
  static Result<std::unique_ptr<CrashWatcher>> Start(std::function<void(std::string_view)> fn,
                                                     std::chrono::milliseconds limit);
  ~CrashWatcher();
  CrashWatcher(const CrashWatcher&) = delete;
  CrashWatcher& operator=(const CrashWatcher&) = delete;

  struct Impl;

 private:
  explicit CrashWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tev::sys
