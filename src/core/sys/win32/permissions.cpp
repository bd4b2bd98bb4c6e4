#include "core/sys/permissions.h"

#include <windows.h>

#include <string>

namespace tev::sys {
namespace {

// icacls is taken from the system folder by its full path: started by name,
// Windows would look in the application's own folder first, and a maintenance
// task runs elevated.
std::filesystem::path icaclsPath() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  std::filesystem::path dir = (n > 0 && n < MAX_PATH)
                                  ? std::filesystem::path(std::wstring(buf, n))
                                  : std::filesystem::path(L"C:\\Windows\\System32");
  return dir / L"icacls.exe";
}

}  // namespace

Result<ProcessOutput> GrantUsersAccess(const std::filesystem::path& target, UsersAccess access) {
  const char* grant =
      access == UsersAccess::kModify ? "*S-1-5-32-545:(OI)(CI)M" : "*S-1-5-32-545:(OI)(CI)RX";
  auto u8 = target.u8string();
  std::string t(u8.begin(), u8.end());
  return RunProcess(icaclsPath(), {t, "/grant", grant, "/T", "/C", "/Q"});
}

}  // namespace tev::sys
