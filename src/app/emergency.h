// Keeping the user's system proxy from pointing at a dead port when this
// process ends without its normal quit: on a termination signal, on the
// installer's shutdown event, and on a crash. Each path only undoes a proxy
// that this program set (sysproxy's owned-proxy record); none stops the core.
#pragma once

#include <memory>

#include "base/concurrency.h"
#include "core/sys/signals.h"

namespace tev::app {

// installEmergencyProxyCleanup: the signal watcher and the installer
// watcher. Each clears the owned proxy once and ends the process with code 0.
// Destroying the object (a normal quit) stops both.
class EmergencyProxyCleanup {
 public:
  EmergencyProxyCleanup();
  ~EmergencyProxyCleanup();
  EmergencyProxyCleanup(const EmergencyProxyCleanup&) = delete;
  EmergencyProxyCleanup& operator=(const EmergencyProxyCleanup&) = delete;

 private:
  std::unique_ptr<sys::TerminationWatcher> signals_;
  TaskGroup installer_;
};

// The crash handler: a fatal fault, an unhandled exception or
// std::terminate logs "обнаружен Panic программы: ..." and clears the owned
// proxy before the crash takes its course. Lives for the whole process.
class CrashProxyCleanup {
 public:
  CrashProxyCleanup();
  ~CrashProxyCleanup();
  CrashProxyCleanup(const CrashProxyCleanup&) = delete;
  CrashProxyCleanup& operator=(const CrashProxyCleanup&) = delete;

 private:
  std::unique_ptr<sys::CrashWatcher> watcher_;
};

}  // namespace tev::app
