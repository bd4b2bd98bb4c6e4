/*
 * Windows side of the child process. It builds one command line with each argument quoted so that
 * the C runtime splits it back into the same list, and starts the program with CreateProcessW,
 * which inherits the environment and working folder. The process handle is kept as an integer in
 * handle_. Wait blocks and stores the exit code, and WaitFor waits up to its timeout before
 * handing over to Wait. Kill terminates with kKilledCode, and a child counts as killed only when a
 * kill succeeded and it ended with that code. The destructor kills and waits for a running child,
 * then closes the handle.
 */
#include <windows.h>

#include <utility>

#include "base/format.h"
#include "support/process.h"

namespace tev::test {
namespace fs = std::filesystem;

namespace {

// The exit code TerminateProcess gives a killed child.
constexpr UINT kKilledCode = 0xDEAD;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures the UTF-16 length; the second fills a buffer of exactly that
  // length.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Quotes one argument so that CommandLineToArgvW (and the C runtime) read it
// back unchanged.
std::wstring quote(const std::wstring& arg) {
  // A non-empty argument with no whitespace or quote passes unchanged; an empty one becomes "" so
  // that it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and one more escapes the quote itself; before any
    // other character they stay literal. Example: a\"b becomes "a\\\"b".
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

Result<ChildProcess> ChildProcess::Start(const fs::path& program,
                                         const std::vector<std::string>& args) {
  std::wstring cmd = quote(program.wstring());
  for (const auto& a : args) cmd += L" " + quote(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Naming the program in lpApplicationName avoids a search on the path. CreateProcessW may write
  // into the command line, so it gets cmd.data(). FALSE passes no handles to the child, and the
  // null environment and folder make it use this process's.
  if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
    return Fail(Errorf("spawn %s: error %d", program, ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  return ChildProcess(reinterpret_cast<std::intptr_t>(pi.hProcess));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      killRequested_(other.killRequested_),
      exit_(std::move(other.exit_)) {}

ChildProcess::~ChildProcess() {
  // A moved-from object owns no handle.
  if (handle_ == -1) return;
  if (!exit_) {
    Kill();
    Wait();
  }
  ::CloseHandle(asHandle(handle_));
}

ChildExit ChildProcess::Wait() {
  if (!exit_) {
    ::WaitForSingleObject(asHandle(handle_), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(asHandle(handle_), &code);
    // The killed flag needs both a successful Kill and the kill's code; a child that ended by
    // itself before TerminateProcess keeps its own code.
    exit_ = ChildExit{killRequested_ && code == kKilledCode, static_cast<int>(code)};
  }
  return *exit_;
}

std::optional<ChildExit> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  // Time-out and failure both give nothing; only a signalled handle goes on to read the code.
  if (::WaitForSingleObject(asHandle(handle_), static_cast<DWORD>(timeout.count())) !=
      WAIT_OBJECT_0) {
    return std::nullopt;
  }
  // The handle is already signalled, so Wait returns at once and stores the code.
  return Wait();
}

void ChildProcess::Kill() {
  if (exit_) return;
  // Fails for a child that has already ended, which then keeps its own code.
  if (::TerminateProcess(asHandle(handle_), kKilledCode)) killRequested_ = true;
}

fs::path HelperPath(std::string_view name) {
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = 0;
  // A return equal to the buffer's size means the path was cut off, so the buffer doubles until
  // the path fits: 260, then 520, and so on.
  while ((n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()))) ==
         buf.size()) {
    buf.resize(buf.size() * 2);
  }
  buf.resize(n);
  fs::path dir = fs::path(buf).parent_path();
  // The helper's name gets ".exe" appended and sits in the test executable's folder.
  return dir / (std::string(name) + ".exe");
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version, which Windows' ntdll does not.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tev::test
