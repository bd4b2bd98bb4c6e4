// Device facts from the registry of the local machine.
#include <windows.h>

#include <vector>

#include "base/text.h"
#include "core/sys/device.h"
#include "core/sys/win32/wide.h"

namespace tev::sys::detail {
namespace {

using win32::Narrow;

// A string value of HKEY_LOCAL_MACHINE\<subkey>, trimmed; empty when the key
// or the value is missing or not a string. `view` is 0 or KEY_WOW64_64KEY.
std::string readString(const wchar_t* subkey, const wchar_t* name, REGSAM view) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_QUERY_VALUE | view, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::string out;
  DWORD bytes = 0;
  DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  if (::RegGetValueW(key, nullptr, name, flags, nullptr, nullptr, &bytes) == ERROR_SUCCESS &&
      bytes > 0) {
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::RegGetValueW(key, nullptr, name, flags, nullptr, buf.data(), &bytes) == ERROR_SUCCESS) {
      out = Narrow(buf.data());
    }
  }
  ::RegCloseKey(key);
  return std::string(TrimSpace(out));
}

}  // namespace

DeviceInfo ReadDeviceInfo() {
  DeviceInfo info;
  const wchar_t* crypto = L"SOFTWARE\\Microsoft\\Cryptography";
  // A 32-bit view would read the redirected key, which has no MachineGuid.
  info.HWID = readString(crypto, L"MachineGuid", KEY_WOW64_64KEY);
  if (info.HWID.empty()) info.HWID = readString(crypto, L"MachineGuid", 0);
  info.OS = "Windows";
  const wchar_t* nt = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  info.OSVer = DescribeWindowsVersion(readString(nt, L"ProductName", 0),
                                      readString(nt, L"DisplayVersion", 0),
                                      readString(nt, L"CurrentBuildNumber", 0));
  const wchar_t* bios = L"HARDWARE\\DESCRIPTION\\System\\BIOS";
  info.Model = DescribeModel(readString(bios, L"SystemManufacturer", 0),
                             readString(bios, L"SystemProductName", 0));
  return info;
}

}  // namespace tev::sys::detail
