#include "core/sys/process.h"

#include <windows.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {
namespace {

using win32::Widen;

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

std::wstring commandLine(const std::filesystem::path& program,
                         const std::vector<std::string>& args) {
  std::wstring cmd;
  appendQuoted(cmd, program.wstring());
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, Widen(a));
  }
  return cmd;
}

std::string readAll(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

// A started child whose standard output and error arrive on `readEnd`.
struct Started {
  OwnedHandle process, thread, readEnd;
};

// Starts `program` with both output streams on one pipe and no console
// window; `flags` adds creation flags (CREATE_SUSPENDED).
Status startChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                  DWORD flags, Started& child) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle writeEnd;
  if (!::CreatePipe(&child.readEnd.h, &writeEnd.h, &inherit, 0)) {
    return Fail(winError("CreatePipe", ::GetLastError()));
  }
  // Only the child's end may be inherited.
  ::SetHandleInformation(child.readEnd.h, HANDLE_FLAG_INHERIT, 0);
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
  std::wstring cmd = commandLine(program, args);
  std::wstring app = program.wstring();
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | flags, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    DWORD err = ::GetLastError();
    return Fail(
        Errorf("start %s: %s", program, std::system_category().message(static_cast<int>(err))));
  }
  child.process.h = pi.hProcess;
  child.thread.h = pi.hThread;
  // Our copy of the write end goes when this returns, or a read of the
  // output would never see its end.
  return {};
}

Result<int> exitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    return Fail(winError("GetExitCodeProcess", ::GetLastError()));
  }
  return static_cast<int>(code);
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Sprintf("%ds", d.count() / 1000);
  return Sprintf("%dms", d.count());
}

}  // namespace

Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  Started child;
  if (auto s = startChild(program, args, 0, child); !s) return Fail(s.error());
  ProcessOutput result;
  result.output = readAll(child.readEnd.h);
  if (::WaitForSingleObject(child.process.h, INFINITE) != WAIT_OBJECT_0) {
    return Fail(winError("WaitForSingleObject", ::GetLastError()));
  }
  auto code = exitCodeOf(child.process.h);
  if (!code) return Fail(code.error());
  result.exitCode = *code;
  return result;
}

Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // The child runs in a job of its own, so that the kill at the deadline
  // also ends whatever it started (which would keep the output pipe open).
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return Fail(winError("CreateJobObject", ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  Started child;
  if (auto s = startChild(program, args, CREATE_SUSPENDED, child); !s) return Fail(s.error());
  if (!::AssignProcessToJobObject(job.h, child.process.h)) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(child.process.h, 1);
    return Fail(winError("AssignProcessToJobObject", err));
  }
  OwnedHandle outputDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!outputDone.h) {
    DWORD err = ::GetLastError();
    ::TerminateJobObject(job.h, 1);
    return Fail(winError("CreateEvent", err));
  }
  ::ResumeThread(child.thread.h);
  ProcessOutput result;
  std::thread reader([&] {
    result.output = readAll(child.readEnd.h);
    ::SetEvent(outputDone.h);
  });
  // In time means the child has exited and its output has ended (which a
  // child's own children can delay) before the deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  DWORD waitMs = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
  HANDLE both[] = {outputDone.h, child.process.h};
  bool inTime = ::WaitForMultipleObjects(2, both, TRUE, waitMs) == WAIT_OBJECT_0;
  if (!inTime) ::TerminateJobObject(job.h, 1);
  reader.join();
  if (!inTime) {
    ::WaitForSingleObject(child.process.h, INFINITE);
    return Fail(
        Errorf("%s: did not finish within %s and was killed", program, durationText(deadline)));
  }
  auto code = exitCodeOf(child.process.h);
  if (!code) return Fail(code.error());
  result.exitCode = *code;
  return result;
}

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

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
