#include "core/sys/shell.h"

#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include "base/format.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {

Status ShellOpen(const std::filesystem::path& path) {
  // Shell extensions that an association may run are COM objects.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  DWORD err = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (r > 32) return {};
  // Old-style results below 32 name the fault when GetLastError does not.
  if (err == ERROR_SUCCESS) err = static_cast<DWORD>(r);
  return Fail(Errorf("ShellExecuteW failed: %s", win32::SystemErrorText(err)));
}

}  // namespace tev::sys
