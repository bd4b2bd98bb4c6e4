// Opening a file or program with whatever the desktop associates with it.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tev::sys {

// Starts the program associated with `path` (or `path` itself when it is a
// program) and returns once it has started. Windows: ShellExecuteW with the
// verb "open"; failures read "ShellExecuteW failed: <system error>". Linux:
// xdg-open with `path` as its only argument, never through a shell; failures
// read "xdg-open failed: <error>".
Status ShellOpen(const std::filesystem::path& path);

}  // namespace tev::sys
