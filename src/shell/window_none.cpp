// Builds without a window toolkit (the web view's development files were
// missing when the build was configured): only --headless runs.
#include "shell/window.h"

namespace tev::shell {

Result<std::unique_ptr<Window>> NewPlatformWindow(const WindowOptions&) {
  return Fail("this build has no window backend (start with --headless)");
}

}  // namespace tev::shell
