#include "core/sys/child.h"

#include <windows.h>

#include "base/format.h"
#include "core/sys/win32/command_line.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {
namespace {

// A start or kill refused for want of rights says so to callers that ask.
Error spawnError(std::string_view op, DWORD err) {
  Error e = win32::WinError(op, err);
  if (err == ERROR_ACCESS_DENIED) return Error::Wrapping(e.Text(), {ErrAccessDenied});
  return e;
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const std::filesystem::path& workingDir) {
  std::wstring cmd = win32::CommandLine(program, args);
  std::wstring dir = workingDir.wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // No handles are inherited: the core's output goes nowhere.
  if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    return Fail(spawnError(Sprintf("start %s", program), ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pi.dwProcessId;
  c->handle_ = pi.hProcess;
  return c;
}

Child::~Child() {
  if (handle_) ::CloseHandle(handle_);
}

// The handle stays open until the destructor, so it always names our child.
Status Child::Kill() {
  if (!::TerminateProcess(handle_, 1)) {
    DWORD err = ::GetLastError();
    if (::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) return {};  // already ended
    return Fail(spawnError("kill", err));
  }
  return {};
}

int Child::Wait() {
  ::WaitForSingleObject(handle_, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(handle_, &code);
  std::lock_guard lock(mu_);
  reaped_ = true;
  exitCode_ = static_cast<int>(code);
  return exitCode_;
}

Result<std::filesystem::path> ProcessImagePath(std::uint32_t pid) {
  win32::UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return Fail(spawnError(Sprintf("open process %d", pid), ::GetLastError()));
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf.data(), &size)) {
    return Fail(spawnError(Sprintf("image path of process %d", pid), ::GetLastError()));
  }
  buf.resize(size);
  return std::filesystem::path(buf);
}

Status TerminateProcessByID(std::uint32_t pid) {
  win32::UniqueHandle h(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!h) return Fail(spawnError(Sprintf("open process %d", pid), ::GetLastError()));
  if (!::TerminateProcess(h.get(), 1)) {
    return Fail(spawnError(Sprintf("terminate process %d", pid), ::GetLastError()));
  }
  return {};
}

namespace {

// The same file: by its identity when both can be opened, else by full
// path, ignoring case as the file system does.
bool sameImage(const std::filesystem::path& running, const std::filesystem::path& image) {
  std::error_code ec;
  if (std::filesystem::equivalent(running, image, ec)) return true;
  std::filesystem::path want = std::filesystem::weakly_canonical(image, ec);
  if (ec) want = image;
  const std::wstring& a = running.native();
  const std::wstring& b = want.native();
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<bool> TerminateProcessIfImage(std::uint32_t pid, const std::filesystem::path& image) {
  if (pid == 0) return false;
  // One handle for the check and the kill: while it is open the id cannot
  // pass to another process.
  win32::UniqueHandle h(::OpenProcess(
      PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!h) {
    DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return false;  // no such process
    return Fail(spawnError(Sprintf("open process %d", pid), err));
  }
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf.data(), &size)) {
    return Fail(spawnError(Sprintf("image path of process %d", pid), ::GetLastError()));
  }
  buf.resize(size);
  if (!sameImage(std::filesystem::path(buf), image)) return false;
  if (!::TerminateProcess(h.get(), 1)) {
    DWORD err = ::GetLastError();
    if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return false;  // ended meanwhile
    return Fail(spawnError(Sprintf("terminate process %d", pid), err));
  }
  return true;
}

}  // namespace tev::sys
