/*
 * Turns console control events into a call of one function, and an unhandled SEH exception or
 * SIGABRT into a call of another, each run on its own background thread. The handlers only set
 * manual-reset events kept in the atomics below. Each watcher thread waits on its event or its
 * stop event, runs the callback, then sets a done or ack event that the handler waits on for a
 * bounded time. Start publishes the handles before installing the handlers, and the destructor
 * unhooks the handlers before it stops and joins the thread. The atomics hold one handle each, so
 * a second Start of the same kind replaces the first one's handles.
 */
#include "core/sys/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "base/format.h"

namespace tev::sys {
namespace {

// The handlers reach the watchers only through these events.
std::atomic<HANDLE> termEvent{nullptr};
// Set by the termination thread once its callback has returned; the console handler waits on it.
std::atomic<HANDLE> termDoneEvent{nullptr};
std::atomic<HANDLE> crashEvent{nullptr};
std::atomic<HANDLE> crashAckEvent{nullptr};
// How long reportCrash waits for the crash callback, taken from Start's limit.
std::atomic<DWORD> crashLimitMs{0};
// Stored before the crash event is set, so the woken thread reads it; 0 stands for abort.
std::atomic<DWORD> crashCode{0};
// Never reset, not even by the destructor. After the first crash, later reports, such as an abort
// raised inside the callback, return at once.
std::atomic<bool> crashEntered{false};
// Plain global, written by Start and restored by the destructor; chained after each report.
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

constexpr DWORD kConsoleWaitMs = 5000;

// Windows calls this on a thread of its own. FALSE hands the event to the next handler, whose
// default ends the process; TRUE claims it.
BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      HANDLE ev = termEvent.load();
      if (ev == nullptr) return FALSE;
      SetEvent(ev);
      // Windows ends the process once this returns: give the watcher its time.
      if (HANDLE done = termDoneEvent.load()) WaitForSingleObject(done, kConsoleWaitMs);
      return TRUE;
    }
    default: return FALSE;
  }
}

// Wakes the crash watcher and waits for it, once per process.
void reportCrash(DWORD code) {
  // exchange lets only the first caller through.
  if (crashEntered.exchange(true)) return;
  HANDLE ev = crashEvent.load();
  if (ev == nullptr) return;
  crashCode.store(code);
  SetEvent(ev);
  // With a limit of 0 the wait returns at once.
  if (HANDLE ack = crashAckEvent.load()) WaitForSingleObject(ack, crashLimitMs.load());
}

// Reports first, then lets the replaced filter decide; without one, the search goes on to the
// default handling.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  reportCrash(info != nullptr && info->ExceptionRecord != nullptr
                  ? info->ExceptionRecord->ExceptionCode
                  : 0);
  return previousFilter != nullptr ? previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

extern "C" void onAbortSignal(int) {
  reportCrash(0);
  // abort() goes on to end the process with code 3.
}

// Manual-reset and unset at first: once set it stays set, so the handler's later waits and the
// thread both see it.
struct Event {
  HANDLE h = nullptr;
  bool create() {
    h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return h != nullptr;
  }
  ~Event() {
    if (h != nullptr) CloseHandle(h);
  }
};

// Waits for `ev` or `stop`; true for `ev`.
bool waitFor(HANDLE ev, HANDLE stop) {
  HANDLE both[2] = {ev, stop};
  return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0;
}

}  // namespace

struct TerminationWatcher::Impl {
  Event signal, done, stop;
  std::thread thread;
};

// If an event cannot be created, the ones already made are closed along with impl.
Result<std::unique_ptr<TerminationWatcher>> TerminationWatcher::Start(std::function<void()> fn) {
  auto impl = std::make_unique<Impl>();
  if (!impl->signal.create() || !impl->done.create() || !impl->stop.create()) {
    return Fail(Errorf("CreateEventW: error %d", static_cast<int>(GetLastError())));
  }
  termEvent.store(impl->signal.h);
  termDoneEvent.store(impl->done.h);
  // Handles are published before the handler is installed, so its first event already finds them.
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    termEvent.store(nullptr);
    termDoneEvent.store(nullptr);
    return Fail(Errorf("SetConsoleCtrlHandler: error %d", static_cast<int>(GetLastError())));
  }
  // Raw handles go to the thread; the destructor joins before impl_ and its events are freed.
  HANDLE ev = impl->signal.h, done = impl->done.h, stop = impl->stop.h;
  impl->thread = std::thread([ev, done, stop, fn = std::move(fn)] {
    if (!waitFor(ev, stop)) return;
    fn();
    SetEvent(done);
  });
  return std::unique_ptr<TerminationWatcher>(new TerminationWatcher(std::move(impl)));
}

TerminationWatcher::TerminationWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Unhook first so no new event touches handles about to close; stop then wakes a thread still
// waiting, and join waits out a callback already running.
TerminationWatcher::~TerminationWatcher() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  termEvent.store(nullptr);
  termDoneEvent.store(nullptr);
  SetEvent(impl_->stop.h);
  if (impl_->thread.joinable()) impl_->thread.join();
}

struct CrashWatcher::Impl {
  Event crash, ack, stop;
  std::thread thread;
  void (*previousAbort)(int) = nullptr;
};

Result<std::unique_ptr<CrashWatcher>> CrashWatcher::Start(std::function<void(std::string_view)> fn,
                                                          std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  if (!impl->crash.create() || !impl->ack.create() || !impl->stop.create()) {
    return Fail(Errorf("CreateEventW: error %d", static_cast<int>(GetLastError())));
  }
  crashEvent.store(impl->crash.h);
  crashAckEvent.store(impl->ack.h);
  // The count is truncated to a DWORD.
  crashLimitMs.store(static_cast<DWORD>(limit.count()));
  previousFilter = SetUnhandledExceptionFilter(onUnhandledException);
  // std::signal gives SIG_ERR on failure, and the destructor restores SIG_DFL in that case.
  impl->previousAbort = std::signal(SIGABRT, onAbortSignal);
  HANDLE ev = impl->crash.h, ack = impl->ack.h, stop = impl->stop.h;
  impl->thread = std::thread([ev, ack, stop, fn = std::move(fn)] {
    if (!waitFor(ev, stop)) return;
    DWORD code = crashCode.load();
    std::string what = "abort";
    if (code != 0) {
      char text[32];
      // e.g. code 0x1234 reads "SEH 0x00001234".
      std::snprintf(text, sizeof text, "SEH 0x%08lX", static_cast<unsigned long>(code));
      what = text;
    }
    fn(what);
    SetEvent(ack);
  });
  return std::unique_ptr<CrashWatcher>(new CrashWatcher(std::move(impl)));
}

CrashWatcher::CrashWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CrashWatcher::~CrashWatcher() {
  SetUnhandledExceptionFilter(previousFilter);
  std::signal(SIGABRT, impl_->previousAbort == SIG_ERR ? SIG_DFL : impl_->previousAbort);
  crashEvent.store(nullptr);
  crashAckEvent.store(nullptr);
  SetEvent(impl_->stop.h);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tev::sys
