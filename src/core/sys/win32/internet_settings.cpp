/*
 * Writes proxy settings through WinINet to the default LAN connection and to each phone-book
 * entry, and reads the current user's proxy values from the Internet Settings key. OptionList
 * turns ProxyOptions into a per-connection option array whose string pointers refer to its own
 * members, phoneBookEntries supplies the connection names, and SettingsKey wraps the opened key
 * with typed readers that return nothing for missing or mistyped values.
 */
#include "core/sys/internet_settings.h"

#include <ras.h>
#include <raserror.h>
#include <windows.h>
#include <wininet.h>

#include <vector>

#include "base/format.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {
namespace {

constexpr wchar_t kSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// RASENTRYNAMEW is a macro for an elaborated struct name in MinGW's headers.
using EntryName = RASENTRYNAMEW;
// The struct size is also the dwSize that RasEnumEntriesW is given, so the assert rejects headers
// whose record differs from 1048 bytes.
static_assert(sizeof(EntryName) == 1048, "the phone-book entry record of Windows 2000 and later");

// The per-connection option list; the strings it points to live here too.
class OptionList {
 public:
  // Flags are always in the list; server and bypass enter it only when present. The list must stay
  // where it was built, since the option pointers refer to server_ and bypass_.
  explicit OptionList(const ProxyOptions& o) {
    add(INTERNET_PER_CONN_FLAGS).Value.dwValue = o.flags;
    if (o.server) {
      server_ = win32::Widen(*o.server);
      add(INTERNET_PER_CONN_PROXY_SERVER).Value.pszValue = server_.data();
    }
    if (o.bypass) {
      bypass_ = win32::Widen(*o.bypass);
      add(INTERNET_PER_CONN_PROXY_BYPASS).Value.pszValue = bypass_.data();
    }
  }

  // Sets the options on one connection: nullptr is the default (LAN) one.
  bool ApplyTo(const wchar_t* connection) {
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = const_cast<wchar_t*>(connection);
    list.dwOptionCount = static_cast<DWORD>(options_.size());
    list.pOptions = options_.data();
    return ::InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list,
                                sizeof list) != FALSE;
  }

 private:
  // emplace_back may move the vector, so the returned reference is good only until the next add;
  // callers fill it at once.
  INTERNET_PER_CONN_OPTIONW& add(DWORD option) {
    INTERNET_PER_CONN_OPTIONW& o = options_.emplace_back();
    o.dwOption = option;
    return o;
  }
  std::wstring server_, bypass_;
  std::vector<INTERNET_PER_CONN_OPTIONW> options_;
};

// Every dial-up and VPN entry of all phone books; none when they cannot be read.
std::vector<EntryName> phoneBookEntries() {
  // A first call with one record learns the count: for three entries it returns
  // ERROR_BUFFER_TOO_SMALL with count 3, and the second call gets 3 * 1048 bytes. Only the first
  // record needs dwSize.
  std::vector<EntryName> entries(1);
  entries[0].dwSize = sizeof(EntryName);
  DWORD bytes = sizeof(EntryName), count = 0;
  DWORD r = ::RasEnumEntriesW(nullptr, nullptr, entries.data(), &bytes, &count);
  if (r == ERROR_BUFFER_TOO_SMALL && count > 0) {
    entries.assign(count, EntryName{});
    entries[0].dwSize = sizeof(EntryName);
    bytes = static_cast<DWORD>(count * sizeof(EntryName));
    r = ::RasEnumEntriesW(nullptr, nullptr, entries.data(), &bytes, &count);
  }
  if (r != ERROR_SUCCESS) return {};
  // The list is cut to the count reported, so success with zero entries yields an empty list.
  entries.resize(count < entries.size() ? count : entries.size());
  return entries;
}

class SettingsKey {
 public:
  static Result<SettingsKey> Open() {
    HKEY key = nullptr;
    LSTATUS r = ::RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key);
    if (r != ERROR_SUCCESS) {
      return Fail(
          Errorf("open Internet Settings: %s", win32::SystemErrorText(static_cast<DWORD>(r))));
    }
    return SettingsKey(key);
  }
  SettingsKey(SettingsKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;
  SettingsKey& operator=(SettingsKey&&) = delete;
  ~SettingsKey() {
    if (key_) ::RegCloseKey(key_);
  }

  // Empty when the value is missing, is not REG_DWORD, or is larger than the four bytes given.
  std::optional<std::uint32_t> Dword(const wchar_t* name) const {
    DWORD value = 0, size = sizeof value, type = 0;
    if (::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD) {
      return std::nullopt;
    }
    return value;
  }

  std::optional<std::string> String(const wchar_t* name) const {
    DWORD size = 0, type = 0;
    if (::RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return std::nullopt;
    }
    // One spare character leaves room for a terminator the stored string may lack; after the read
    // the buffer is cut to the bytes returned and trailing NULs are dropped.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                           &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    buf.resize(size / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return win32::Narrow(buf);
  }

 private:
  explicit SettingsKey(HKEY key) : key_(key) {}
  HKEY key_ = nullptr;
};

}  // namespace

Status ApplyProxyOptions(const ProxyOptions& options) {
  OptionList list(options);
  if (!list.ApplyTo(nullptr)) return Fail(win32::SystemErrorText(::GetLastError()));
  // Failures on single phone-book entries are ignored; only the LAN connection decides the status,
  // after which WinINet is told that the settings changed.
  for (const EntryName& entry : phoneBookEntries()) (void)list.ApplyTo(entry.szEntryName);
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  return {};
}

Result<InternetSettingsValues> ReadInternetSettings() {
  auto key = SettingsKey::Open();
  if (!key) return Fail(key.error());
  // Each value is optional on its own; only a key that cannot be opened fails the whole read.
  return InternetSettingsValues{key->Dword(L"ProxyEnable"), key->String(L"ProxyServer"),
                                key->String(L"ProxyOverride")};
}

}  // namespace tev::sys
