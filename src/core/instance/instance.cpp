/*
 * Thin wrappers that let copies of the application coordinate through core/sys named objects, a
 * file lock and window calls. `Acquire` makes sure the data directory exists and then tries its
 * owner lock without waiting. The shutdown event is shared by name between the copy that sets it
 * and the copy that waits on it. The window helpers find the main window by title, raise it, and
 * flash its taskbar button, with a background task that stops the flashing later.
 */
#include "core/instance/instance.h"

#include <chrono>
#include <thread>

#include "base/concurrency.h"
#include "base/format.h"
#include "core/sys/error_text.h"

namespace tev::instance {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Owns the delayed "stop flashing" tasks; joined when the process exits.
TaskGroup& flashTasks() {
  // A function-local static, so it is built on first use.
  static TaskGroup group;
  return group;
}

}  // namespace

Result<sys::NamedMutex> CreateSingleInstanceMutex() {
  return sys::NamedMutex::Create(kSingleInstanceMutexName);
}

Result<Lock> Acquire(const fs::path& dataDir) {
  std::error_code ec;
  // The 0700 mode is applied only to a directory created here; a failure to set it is not
  // reported.
  if (!fs::is_directory(dataDir, ec)) {
    fs::create_directories(dataDir, ec);
    if (ec) return Fail(Errorf("mkdir %s: %s", dataDir, sys::ErrorText(ec)));
    fs::permissions(dataDir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  return sys::FileLock::TryAcquire(dataDir / kOwnerLockFile);
}

void RequestExistingInstanceQuit() {
  auto event = sys::NamedEvent::CreateOrOpen(kShutdownEventName);
  if (event) (void)event->Set();
}

bool ListenForShutdownEvent(const Context& ctx) {
  auto event = sys::NamedEvent::CreateOrOpen(kShutdownEventName);
  if (!event) return false;
  return event->Wait(ctx);
}

WindowHandle FindMainWindow() { return sys::FindTopLevelWindow(kMainWindowTitle); }

WindowHandle WaitMainWindowHandle() {
  if (!sys::kHasTopLevelWindows) return 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The first look has no delay, so at most nine sleeps run, about 270 ms in all.
    if (attempt > 0) std::this_thread::sleep_for(30ms);
    if (WindowHandle w = FindMainWindow()) return w;
  }
  return 0;
}

void FocusWindow(WindowHandle window) { sys::RestoreAndFocus(window); }

void StopTaskbarFlash(WindowHandle window) { sys::FlashWindow(window, sys::kFlashStop, 0, 0); }

void FlashWindowTwice(WindowHandle window) {
  if (window == 0) return;
  // Any flash still running is stopped first, so each call starts a fresh two-flash sequence.
  StopTaskbarFlash(window);
  sys::FlashWindow(window, sys::kFlashTray, 2, 150);
  // The handle is captured by value because the task runs after this function returns.
  flashTasks().Go([window](const Context& ctx) {
    if (!ctx.Wait(800ms)) StopTaskbarFlash(window);
  });
}

void FocusMainWindowAndFlashTwiceWin32Only() {
  WindowHandle window = WaitMainWindowHandle();
  if (window == 0) return;
  FocusWindow(window);
  FlashWindowTwice(window);
}

}  // namespace tev::instance
