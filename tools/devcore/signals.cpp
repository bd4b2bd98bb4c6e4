/*
 * Lets one thread block until the process is asked to end. On POSIX it masks SIGINT and SIGTERM
 * and collects them with sigwait; on Windows a console handler records the event and wakes the
 * waiter through a condition variable.
 */
#include "signals.h"

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace devcore {

#ifdef _WIN32
namespace {
std::mutex gMu;  // guards gSignal
std::condition_variable gCv;
int gSignal = 0;

BOOL WINAPI onConsoleEvent(DWORD type) {
  std::lock_guard lock(gMu);
  // Adds one so that event type 0 (Ctrl+C) still differs from the zero meaning no event yet.
  gSignal = static_cast<int>(type) + 1;
  gCv.notify_all();
  return TRUE;
}
}  // namespace

void BlockTerminationSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

int WaitForTerminationSignal() {
  std::unique_lock lock(gMu);
  gCv.wait(lock, [] { return gSignal != 0; });
  return gSignal;
}
#else
namespace {
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
  sigset_t set = terminationSet();
  int sig = 0;
  // Retries until sigwait reports success.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}
#endif

}  // namespace devcore
