// Top-level windows of the desktop: finding one by its title, bringing it to
// the front and flashing its taskbar button. These exist only on Windows;
// elsewhere no window is ever found and the other calls do nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace tev::sys {

// An HWND as a number; 0 is no window.
using WindowHandle = std::uintptr_t;

// False where FindTopLevelWindow can never find anything, so callers need
// not wait for a window to appear.
#ifdef _WIN32
inline constexpr bool kHasTopLevelWindows = true;
#else
inline constexpr bool kHasTopLevelWindows = false;
#endif

// FLASHWINFO dwFlags values.
inline constexpr std::uint32_t kFlashStop = 0;
inline constexpr std::uint32_t kFlashTray = 2;

// The top-level window whose title is exactly `title` (UTF-8), or 0.
WindowHandle FindTopLevelWindow(std::string_view title);
// Restores the window if minimised, raises it and makes it the foreground window.
void RestoreAndFocus(WindowHandle window);
// FlashWindowEx with the given flags, count and interval.
void FlashWindow(WindowHandle window, std::uint32_t flags, std::uint32_t count,
                 std::uint32_t timeoutMs);

}  // namespace tev::sys
