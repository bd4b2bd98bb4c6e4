// No desktop windows to find here: the Linux build's window is the desktop
// shell's own, which a second instance does not need to raise.
#include "core/sys/window.h"

namespace tev::sys {

WindowHandle FindTopLevelWindow(std::string_view) { return 0; }
void RestoreAndFocus(WindowHandle) {}
void FlashWindow(WindowHandle, std::uint32_t, std::uint32_t, std::uint32_t) {}

}  // namespace tev::sys
