// instance: how copies of the application coordinate, and how one brings the
// other's window forward.
//
//   CreateSingleInstanceMutex   the process-wide guard; a second copy sees
//                               AlreadyExisted() and hands over
//   Acquire                     the exclusive owner lock of a data directory
//   RequestExistingInstanceQuit / ListenForShutdownEvent
//                               the named event by which a second copy or the
//                               installer asks the running copy to quit
//   FindMainWindow ... FocusMainWindowAndFlashTwiceWin32Only
//                               the main window, raised and flashed (Windows;
//                               no window is ever found elsewhere)
//   ShellOpen                   core/sys/shell.h: open a file or start an installer
//
// All of it sits on core/sys's named objects, file locks and window calls, so
// this code is the same on every platform.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/sys/lock_file.h"
#include "core/sys/named_objects.h"
#include "core/sys/shell.h"
#include "core/sys/window.h"

namespace tev::instance {

inline constexpr std::string_view kSingleInstanceMutexName =
    "Global\\Norvikan_Single_Instance_Mutex";
inline constexpr std::string_view kShutdownEventName = "Global\\Norvikan_Shutdown_Event";
inline constexpr std::string_view kMainWindowTitle = "Tevrolan";
inline constexpr std::string_view kOwnerLockFile = ".owner.lock";

// Creates (or opens) the single-instance mutex without owning it. Keep the
// result for the life of the process; when AlreadyExisted() is true another
// copy runs.
Result<sys::NamedMutex> CreateSingleInstanceMutex();

// The owner lock of a data directory, held until destroyed or the process ends.
using Lock = sys::FileLock;

// Creates `dataDir` (mode 0700) if needed and takes the exclusive lock on its
// ".owner.lock" without waiting. Fails wrapping sys::ErrFileLocked when another
// owner holds it.
Result<Lock> Acquire(const std::filesystem::path& dataDir);

// Sets the shutdown event once; errors are ignored. A copy that starts
// listening later does not see it.
void RequestExistingInstanceQuit();

// Blocks until the shutdown event is set (true). Returns false at once when
// the event cannot be created or opened, and when `ctx` ends first.
bool ListenForShutdownEvent(const Context& ctx = Context::Background());

using sys::WindowHandle;

WindowHandle FindMainWindow();
// Up to 10 looks 30 ms apart; 0 when the window did not appear.
WindowHandle WaitMainWindowHandle();
void FocusWindow(WindowHandle window);
// Flashes the taskbar button twice and stops the flashing 800 ms later.
void FlashWindowTwice(WindowHandle window);
void StopTaskbarFlash(WindowHandle window);
void FocusMainWindowAndFlashTwiceWin32Only();

}  // namespace tev::instance
