// Granting every local user access to a folder tree, for the maintenance
// tasks that repair an installation whose folders the user cannot write.
//
// Windows: the system's icacls grants the built-in Users group (S-1-5-32-545)
// rights inherited by files and sub-folders, applied recursively, continuing
// past errors. POSIX stand-in: chmod -R on the tree for all users, with the
// same read/write/execute meaning.
#pragma once

#include <filesystem>

#include "core/sys/process.h"

namespace tev::sys {

enum class UsersAccess {
  kModify,       // read, write, create, delete, execute
  kReadExecute,  // read and execute only
};

// Runs the platform tool and returns its exit code and output; a failure to
// start the tool is the error.
Result<ProcessOutput> GrantUsersAccess(const std::filesystem::path& target, UsersAccess access);

}  // namespace tev::sys
