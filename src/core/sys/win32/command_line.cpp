#include "core/sys/win32/command_line.h"

#include "core/sys/win32/wide.h"

namespace tev::sys::win32 {
namespace {

// Appends one argument quoted so that CommandLineToArgvW and the C runtime
// decode exactly `arg` again: backslashes are literal except before a quote,
// where they and the quote are escaped.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
    } else {
      cmd.append(slashes, L'\\');
    }
    cmd += arg[i];
  }
  cmd += L'"';
}

}  // namespace

std::wstring CommandLine(const std::filesystem::path& program,
                         const std::vector<std::string>& args) {
  std::wstring cmd;
  appendQuoted(cmd, program.wstring());
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, Widen(a));
  }
  return cmd;
}

}  // namespace tev::sys::win32
