// The private per-user folder in which the Linux stand-ins keep their named
// objects: $XDG_RUNTIME_DIR/tevrolan, or tevrolan-<uid> in the temporary
// folder. It is created with mode 0700, and refused when it belongs to
// someone else or others can write to it, so that no other user can plant or
// steal a lock or a socket there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tev::sys::posix {

Result<std::filesystem::path> RuntimeDir();

// `name` as a file name: every character other than letters, digits, '.',
// '-' and '_' becomes '_' ("Global\Name" gives "Global_Name").
std::string ObjectFileName(std::string_view name);

std::string ErrnoText(int err);

}  // namespace tev::sys::posix
