#include "core/sys/permissions.h"

#include <system_error>

namespace tev::sys {
namespace {

std::filesystem::path chmodPath() {
  std::error_code ec;
  for (const char* p : {"/usr/bin/chmod", "/bin/chmod"}) {
    if (std::filesystem::exists(p, ec)) return p;
  }
  return "/bin/chmod";
}

}  // namespace

Result<ProcessOutput> GrantUsersAccess(const std::filesystem::path& target, UsersAccess access) {
  // X: execute only for folders and files that are already executable.
  const char* mode = access == UsersAccess::kModify ? "a+rwX" : "a+rX";
  return RunProcess(chmodPath(), {"-R", mode, "--", target.string()});
}

}  // namespace tev::sys
