/*
 * Win32 side of the window calls. A WindowHandle is an HWND cast to an integer and is cast back
 * for each user32 call; a handle of 0 makes the focus and flash calls return at once.
 */
#include "core/sys/window.h"

#include <windows.h>

#include "core/sys/win32/wide.h"

namespace tev::sys {

namespace {
HWND asHwnd(WindowHandle w) { return reinterpret_cast<HWND>(w); }
}  // namespace

WindowHandle FindTopLevelWindow(std::string_view title) {
  // FindWindowW needs UTF-16; no match gives a null HWND, which becomes 0.
  std::wstring wtitle = win32::Widen(title);
  return reinterpret_cast<WindowHandle>(::FindWindowW(nullptr, wtitle.c_str()));
}

void RestoreAndFocus(WindowHandle window) {
  if (window == 0) return;
  ::ShowWindow(asHwnd(window), SW_RESTORE);
  ::BringWindowToTop(asHwnd(window));
  ::SetForegroundWindow(asHwnd(window));
}

void FlashWindow(WindowHandle window, std::uint32_t flags, std::uint32_t count,
                 std::uint32_t timeoutMs) {
  if (window == 0) return;
  FLASHWINFO info{};
  info.cbSize = sizeof info;
  info.hwnd = asHwnd(window);
  info.dwFlags = flags;
  info.uCount = count;
  info.dwTimeout = timeoutMs;
  ::FlashWindowEx(&info);
}

}  // namespace tev::sys
