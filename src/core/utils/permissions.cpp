/*
 * Both repairs name a folder under AppDir and pass it to one helper. The helper runs the system
 * grant step and turns either a failed launch or a non-zero exit code into one formatted error.
 */
#include "core/utils/permissions.h"

#include <system_error>

#include "base/format.h"
#include "core/sys/permissions.h"
#include "core/utils/paths.h"

namespace tev {
namespace {

Status grant(const std::filesystem::path& target, sys::UsersAccess access,
             std::string_view failureFormat) {
  auto run = sys::GrantUsersAccess(target, access);
  // A launch failure has no output, so the second placeholder gets an empty string.
  if (!run) return Fail(Errorf(failureFormat, run.error(), ""));
  if (run->exitCode != 0) {
    return Fail(Errorf(failureFormat, Sprintf("exit status %d", run->exitCode), run->output));
  }
  return {};
}

}  // namespace

Status RepairDataDirPermission() {
  std::filesystem::path target = AppDir() / "data";
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  return grant(target, sys::UsersAccess::kModify, "icacls failed: %v, output: %s");
}

Status RepairCoreBinPermission() {
  return grant(AppDir() / "core", sys::UsersAccess::kReadExecute,
               "icacls (core RX) failed: %v, output: %s");
}

}  // namespace tev
