/*
 * Installs the process's last-resort proxy cleanups. EmergencyProxyCleanup starts a signal watcher
 * and an installer shutdown listener, and each clears the owned proxy and exits with code 0.
 * CrashProxyCleanup registers onCrash with a crash watcher and swaps in onTerminate, so an
 * escaping exception is logged and cleaned up before abort. A watcher that cannot start only logs
 * a warning.
 */
#include "app/emergency.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/instance/instance.h"
#include "core/logger/logger.h"
#include "core/sysproxy/sysproxy.h"

namespace tev::app {
namespace {

// The crash may leave nothing else to read the log; standard error keeps it.
void logLoud(std::string_view level, const std::string& message) {
  logger::Log(level, message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

// _Exit runs no destructors or atexit handlers, so both streams are flushed by hand first and no
// teardown touches a half-stopped process.
[[noreturn]] void exitCleanly() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void onCrash(std::string_view what) {
  logLoud("error",
          Sprintf("обнаружен Panic программы: %v\nэкстренно очищаем системный прокси...", what));
  sysproxy::ClearOwnedSystemProxy();
}

std::terminate_handler previousTerminate = nullptr;

void onTerminate() {
  std::string what = "std::terminate";
  // Inside a terminate handler the current exception, if any, is the one that escaped; rethrowing
  // it is the only way to read its message.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  onCrash(what);
  // abort() goes through the crash watcher, which finds nothing left to clear.
  std::abort();
}

}  // namespace

EmergencyProxyCleanup::EmergencyProxyCleanup() {
  auto watcher = sys::TerminationWatcher::Start([] {
    logLoud("info",
            "получен сигнал завершения, очищаем системный прокси, установленный Tevrolan...");
    sysproxy::ClearOwnedSystemProxy();
    exitCleanly();
  });
  if (watcher) {
    signals_ = std::move(*watcher);
  } else {
    logLoud("warn", Sprintf("не удалось установить обработчик сигналов: %v", watcher.error()));
  }
  installer_.Go([](const Context& ctx) {
    if (!instance::ListenForShutdownEvent(ctx)) return;
    logLoud("info", "получен сигнал завершения от установщика, экстренно очищаем и выходим...");
    sysproxy::ClearOwnedSystemProxy();
    exitCleanly();
  });
}

EmergencyProxyCleanup::~EmergencyProxyCleanup() {
  installer_.Stop();
  signals_.reset();
}

CrashProxyCleanup::CrashProxyCleanup() {
  auto watcher = sys::CrashWatcher::Start(onCrash, std::chrono::seconds(3));
  if (watcher) {
    watcher_ = std::move(*watcher);
  } else {
    logLoud("warn", Sprintf("не удалось установить обработчик сбоев: %v", watcher.error()));
  }
  // The replaced handler is kept so the destructor can put it back.
  previousTerminate = std::set_terminate(onTerminate);
}

CrashProxyCleanup::~CrashProxyCleanup() {
  std::set_terminate(previousTerminate);
  watcher_.reset();
}

}  // namespace tev::app
