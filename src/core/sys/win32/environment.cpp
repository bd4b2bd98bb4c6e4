/*
 * Supplies the Windows side of the environment helpers: it copies the process environment block
 * into an Environment, resolves the user cache and config folders from %LocalAppData% and
 * %AppData%, finds the running executable's path and recovers the arguments as UTF-8. Variable
 * names and paths are both reported as case-insensitive.
 */
#include "core/sys/environment.h"

// <windows.h> comes first: <shellapi.h> needs its types.
#include <windows.h>

#include <shellapi.h>

#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {
namespace {

using win32::Narrow;

Result<std::filesystem::path> folderFromVariable(const Environment& env, std::string_view var) {
  auto v = env.Get(var);
  if (!v || v->empty()) return Fail(Errorf("%%%s%% is not defined", var));
  return PathFromUtf8(*v);
}

}  // namespace

bool EnvNamesIgnoreCase() { return true; }
bool PathsIgnoreCase() { return true; }

Environment Environment::Current() {
  Environment env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  // The block is a run of NUL-terminated entries closed by an empty one, so stepping past each
  // terminator and stopping at a zero first character walks every entry.
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
    std::wstring_view entry(p);
    // Entries such as "=C:=C:\dir" describe per-drive folders, not variables.
    auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    std::string name = Narrow(entry.substr(0, eq));
    // When a name repeats, the entry that Get already finds keeps its first value.
    if (!env.Get(name)) env.Set(name, Narrow(entry.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

Result<std::filesystem::path> UserCacheDir(const Environment& env) {
  return folderFromVariable(env, "LocalAppData");
}

Result<std::filesystem::path> UserConfigDir(const Environment& env) {
  return folderFromVariable(env, "AppData");
}

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return Fail(Errorf("executable path: %s", win32::SystemErrorText(::GetLastError())));
    }
    // GetModuleFileNameW fills the whole buffer when the path is cut short, so only n below the
    // size means the path is complete; otherwise the buffer doubles, for example from 260 to 520
    // characters, and the call repeats.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  // The wide command line is parsed again so that every argument comes out through Narrow; argv is
  // used only when that parse fails.
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (!wide) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
  }
  for (int i = 0; i < n; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace tev::sys
