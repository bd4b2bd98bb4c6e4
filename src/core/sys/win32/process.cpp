#include "core/sys/process.h"

#include <windows.h>

#include <system_error>
#include <vector>

#include "base/format.h"
#include "core/sys/win32/command_line.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {
namespace {


Error winError(std::string_view op, DWORD err) {
  return Errorf("%s: %s", op, std::system_category().message(static_cast<int>(err)));
}

// Closes the handle it holds on every way out.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE v) : h(v) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

std::string readAll(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

}  // namespace

Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle readEnd, writeEnd;
  if (!::CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) {
    return Fail(winError("CreatePipe", ::GetLastError()));
  }
  // Only the child's end may be inherited.
  ::SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));

  // Only the two handles meant for the child are inherited: with every
  // inheritable handle of the process, a pipe of another thread's child could
  // leak into this one and keep that pipe open after its own child ended.
  HANDLE inherited[] = {nul.h, writeEnd.h};
  DWORD inheritedCount = nul.h != INVALID_HANDLE_VALUE ? 2 : 1;
  if (inheritedCount == 1) inherited[0] = writeEnd.h;
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return Fail(winError("InitializeProcThreadAttributeList", ::GetLastError()));
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
    return Fail(winError("UpdateProcThreadAttribute", ::GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h != INVALID_HANDLE_VALUE ? nul.h : nullptr;
  si.StartupInfo.hStdOutput = writeEnd.h;
  si.StartupInfo.hStdError = writeEnd.h;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = win32::CommandLine(program, args);
  std::wstring app = program.wstring();
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    DWORD err = ::GetLastError();
    return Fail(
        Errorf("start %s: %s", program, std::system_category().message(static_cast<int>(err))));
  }
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  // Our copy of the write end must go, or the read below never sees the end.
  writeEnd.reset();
  nul.reset();
  ProcessOutput result;
  result.output = readAll(readEnd.h);
  if (::WaitForSingleObject(process.h, INFINITE) != WAIT_OBJECT_0) {
    return Fail(winError("WaitForSingleObject", ::GetLastError()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code)) {
    return Fail(winError("GetExitCodeProcess", ::GetLastError()));
  }
  result.exitCode = static_cast<int>(code);
  return result;
}

std::uint32_t CurrentProcessId() {
  return ::GetCurrentProcessId();
}

bool ProcessAlive(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  OwnedHandle process(h);
  return ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
}

bool IsElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  OwnedHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

}  // namespace tev::sys
