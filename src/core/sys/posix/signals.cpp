/*
 * Implements the POSIX termination and crash watchers with a self-pipe: a signal handler only
 * writes the signal number as one byte to a pipe whose write end sits in an atomic, and a watcher
 * thread blocked in poll reads it and runs the callback. Each watcher also owns a stop pipe. Its
 * destructor restores the previous handlers, clears the atomic descriptor, writes to the stop pipe
 * so the thread's poll returns, then joins and closes. The crash path adds an ack pipe: the
 * faulting thread waits on it, up to the limit, while the callback runs, then re-raises the
 * signal.
 */
#include "core/sys/signals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"

namespace tev::sys {
namespace {

// The handlers reach the watchers only through these descriptors.
std::atomic<int> termWriteFd{-1};
std::atomic<int> crashWriteFd{-1};
std::atomic<int> crashAckReadFd{-1};
std::atomic<int> crashLimitMs{0};
// Set by the first crash handler to run. Any fault after it skips the wake and the wait and goes
// straight to raise.
std::atomic<bool> crashEntered{false};

constexpr std::array<int, 3> kTermSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr std::array<int, 5> kCrashSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// A negative descriptor means no watcher is installed, so the byte is dropped.
void writeByte(int fd, int value) {
  if (fd < 0) return;
  char b = static_cast<char>(value);
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

extern "C" void onTermSignal(int sig) {
  // The handler can interrupt code that is about to read errno, so errno from the write must not
  // leak into it.
  int saved = errno;
  writeByte(termWriteFd.load(), sig);
  errno = saved;
}

extern "C" void onCrashSignal(int sig) {
  // SA_RESETHAND already put the default action back; a second fault while
  // the watcher works takes it at once.
  if (!crashEntered.exchange(true)) {
    writeByte(crashWriteFd.load(), sig);
    int ack = crashAckReadFd.load();
    if (ack >= 0) {
      pollfd p{ack, POLLIN, 0};
      // The faulting thread blocks until the watcher writes its ack or crashLimitMs passes, e.g.
      // up to 3000 ms for a 3 s limit. A negative limit makes poll wait without end. An EINTR
      // starts the full wait again.
      while (::poll(&p, 1, crashLimitMs.load()) < 0 && errno == EINTR) {
      }
    }
  }
  // Delivered with the default action once this handler returns.
  ::raise(sig);
}

struct Pipe {
  int fds[2] = {-1, -1};
  bool open() { return ::pipe(fds) == 0; }
  void close() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

// Waits for a byte on `fd`; false when `stop` became readable (or failed).
bool waitByte(int fd, int stop, int& value) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Stop is checked before reading, so when both pipes are ready the destructor wins and the
    // callback does not run.
    if (p[1].revents != 0) return false;
    char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) {
      // The value goes through unsigned char, so it stays in 0..255.
      value = static_cast<unsigned char>(b);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Installs `handler` for every signal of `signals`, keeping the handlers
// it replaces in `previous`; restoreHandlers puts those back.
template <std::size_t N>
void installHandlers(const std::array<int, N>& signals, void (*handler)(int), int flags,
                     struct sigaction (&previous)[N]) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  // previous[i] lines up with signals[i], and restoreHandlers relies on that order.
  for (std::size_t i = 0; i < N; ++i) ::sigaction(signals[i], &sa, &previous[i]);
}

template <std::size_t N>
void restoreHandlers(const std::array<int, N>& signals, const struct sigaction (&previous)[N]) {
  for (std::size_t i = 0; i < N; ++i) ::sigaction(signals[i], &previous[i], nullptr);
}

}  // namespace

struct TerminationWatcher::Impl {
  Pipe signals, stop;
  std::thread thread;
  struct sigaction previous[kTermSignals.size()] = {};
};

Result<std::unique_ptr<TerminationWatcher>> TerminationWatcher::Start(std::function<void()> fn) {
  auto impl = std::make_unique<Impl>();
  if (!impl->signals.open() || !impl->stop.open()) {
    impl->signals.close();
    impl->stop.close();
    return Fail(Errorf("pipe: %s", std::strerror(errno)));
  }
  // The descriptor is published before the handlers go in, so a signal that arrives right after
  // installation already has a pipe to write to.
  termWriteFd.store(impl->signals.fds[1]);
  // SA_RESTART makes system calls that the signal interrupts elsewhere in the process restart
  // instead of failing with EINTR.
  installHandlers(kTermSignals, onTermSignal, SA_RESTART, impl->previous);
  int readFd = impl->signals.fds[0], stopFd = impl->stop.fds[0];
  impl->thread = std::thread([readFd, stopFd, fn = std::move(fn)] {
    int sig = 0;
    // The thread ends after its first byte, either a signal or stop, so fn runs at most once per
    // watcher.
    if (waitByte(readFd, stopFd, sig)) fn();
  });
  return std::unique_ptr<TerminationWatcher>(new TerminationWatcher(std::move(impl)));
}

TerminationWatcher::TerminationWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TerminationWatcher::~TerminationWatcher() {
  // The handlers go back first and the descriptor is cleared next, so no handler writes into the
  // pipes closed below. The stop byte then ends the thread's wait.
  restoreHandlers(kTermSignals, impl_->previous);
  termWriteFd.store(-1);
  writeByte(impl_->stop.fds[1], 0);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->signals.close();
  impl_->stop.close();
}

struct CrashWatcher::Impl {
  Pipe crash, ack, stop;
  std::thread thread;
  struct sigaction previous[kCrashSignals.size()] = {};
};

Result<std::unique_ptr<CrashWatcher>> CrashWatcher::Start(std::function<void(std::string_view)> fn,
                                                          std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  if (!impl->crash.open() || !impl->ack.open() || !impl->stop.open()) {
    impl->crash.close();
    impl->ack.close();
    impl->stop.close();
    return Fail(Errorf("pipe: %s", std::strerror(errno)));
  }
  crashWriteFd.store(impl->crash.fds[1]);
  crashAckReadFd.store(impl->ack.fds[0]);
  crashLimitMs.store(static_cast<int>(limit.count()));
  // SA_RESETHAND puts the default action back on entry, so the raise at the end of onCrashSignal
  // takes the default course.
  installHandlers(kCrashSignals, onCrashSignal, SA_RESETHAND, impl->previous);
  int readFd = impl->crash.fds[0], ackFd = impl->ack.fds[1], stopFd = impl->stop.fds[0];
  impl->thread = std::thread([readFd, ackFd, stopFd, fn = std::move(fn)] {
    int sig = 0;
    // A stop byte means the watcher is being destroyed without a crash, so there is nothing to
    // acknowledge.
    if (!waitByte(readFd, stopFd, sig)) return;
    fn(signalName(sig));
    // This releases the faulting thread from its poll in onCrashSignal.
    writeByte(ackFd, 1);
  });
  return std::unique_ptr<CrashWatcher>(new CrashWatcher(std::move(impl)));
}

CrashWatcher::CrashWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CrashWatcher::~CrashWatcher() {
  // Same order as the termination destructor: handlers first, then the descriptors, then stop, so
  // a late fault finds no pipe to write to.
  restoreHandlers(kCrashSignals, impl_->previous);
  crashWriteFd.store(-1);
  crashAckReadFd.store(-1);
  writeByte(impl_->stop.fds[1], 0);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->crash.close();
  impl_->ack.close();
  impl_->stop.close();
}

}  // namespace tev::sys
