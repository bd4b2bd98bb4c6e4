#include "core/sys/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "core/sys/win32/command_line.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {
namespace {

using win32::Widen;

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

// A UTF-16 environment block ("NAME=value\0...\0\0"), sorted by name
// ignoring case as CreateProcess expects.
std::wstring environmentBlock(const Environment& env) {
  std::vector<std::wstring> entries;
  for (const std::string& e : env.Entries()) entries.push_back(Widen(e));
  auto nameOf = [](const std::wstring& e) { return e.substr(0, e.find(L'=', 1)); };
  std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(nameOf(a).c_str(), -1, nameOf(b).c_str(), -1, TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The output pipe: an overlapped read end for this process, so that reading
// can wait together with the cancellation event, and an inheritable write
// end for the child. Anonymous pipes cannot do overlapped I/O, hence a
// uniquely named one that refuses remote clients.
Status outputPipe(OwnedHandle& readEnd, OwnedHandle& writeEnd) {
  static std::atomic<unsigned long> counter{0};
  std::wstring name = L"\\\\.\\pipe\\tevrolan-run-" + std::to_wstring(::GetCurrentProcessId()) +
                      L"-" + std::to_wstring(++counter) + L"-" +
                      std::to_wstring(::GetTickCount64());
  readEnd.h = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 4096, 0,
      nullptr);
  if (readEnd.h == INVALID_HANDLE_VALUE) {
    readEnd.h = nullptr;
    return Fail(win32::WinError("CreateNamedPipeW", ::GetLastError()));
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  writeEnd.h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  if (writeEnd.h == INVALID_HANDLE_VALUE) {
    writeEnd.h = nullptr;
    return Fail(win32::WinError("CreateFileW", ::GetLastError()));
  }
  return {};
}

// The child and everything it starts, so that a kill reaches grandchildren
// too, as a process group's does on POSIX. Without a job (Windows refused to
// create or assign one) only the child itself is killed.
struct ProcessTree {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  void Kill() const {
    if (!job || !::TerminateJobObject(job, 1)) ::TerminateProcess(process, 1);
  }
};

// Overlapped reads of the output pipe until its end, or until `cancel` is
// signalled; then the child's tree is terminated and output is read for at
// most `drain` more. Returns true when the tree was terminated.
bool collectOutput(HANDLE pipe, HANDLE cancel, const ProcessTree& tree,
                   std::chrono::milliseconds drain, std::string& output) {
  OwnedHandle readDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readDone.h) return false;
  bool killed = false;
  ULONGLONG drainUntil = 0;
  char buf[4096];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = readDone.h;
    ::ResetEvent(readDone.h);
    if (!::ReadFile(pipe, buf, sizeof buf, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
      break;  // ERROR_BROKEN_PIPE: every writer is gone
    }
    HANDLE waits[2] = {readDone.h, cancel};
    DWORD count = killed ? 1 : 2;
    DWORD timeout = INFINITE;
    if (killed) {
      ULONGLONG now = ::GetTickCount64();
      timeout = now >= drainUntil ? 0 : static_cast<DWORD>(drainUntil - now);
    }
    DWORD w = ::WaitForMultipleObjects(count, waits, FALSE, timeout);
    if (w == WAIT_OBJECT_0 + 1) {
      tree.Kill();
      killed = true;
      drainUntil = ::GetTickCount64() + static_cast<ULONGLONG>(drain.count());
      w = ::WaitForSingleObject(readDone.h, static_cast<DWORD>(drain.count()));
    }
    if (w != WAIT_OBJECT_0) {
      // Out of time (or the wait failed): take the read back before `ov`
      // and `buf` go away.
      ::CancelIoEx(pipe, &ov);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
      break;
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) break;
    output.append(buf, n);
  }
  return killed;
}

}  // namespace

Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, const RunOptions& opts) {
  if (std::optional<Error> err = opts.ctx.Err()) return Fail(*err);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle readEnd, writeEnd;
  if (auto s = outputPipe(readEnd, writeEnd); !s) return Fail(s.error());
  OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  OwnedHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancel.h) return Fail(win32::WinError("CreateEventW", ::GetLastError()));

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
    return Fail(win32::WinError("InitializeProcThreadAttributeList", ::GetLastError()));
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
    return Fail(win32::WinError("UpdateProcThreadAttribute", ::GetLastError()));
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
  std::wstring dir = opts.workingDir.wstring();
  std::wstring envBlock;
  // Suspended until it is in its job, so that nothing it starts escapes.
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  if (opts.environment) {
    envBlock = environmentBlock(*opts.environment);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                        opts.environment ? envBlock.data() : nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    DWORD err = ::GetLastError();
    return Fail(Errorf("start %s: %s", program, win32::SystemErrorText(err)));
  }
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.h && !::AssignProcessToJobObject(job.h, process.h)) job.reset();
  ::ResumeThread(thread.h);
  // Our copy of the write end must go, or the read below never sees the end.
  writeEnd.reset();
  nul.reset();
  ProcessOutput result;
  bool killed = false;
  {
    HANDLE cancelEvent = cancel.h;
    std::stop_callback onEnd(opts.ctx.Token(), [cancelEvent] { ::SetEvent(cancelEvent); });
    const ProcessTree tree{process.h, job.h};
    killed = collectOutput(readEnd.h, cancel.h, tree, opts.drainAfterKill, result.output);
    // A child that closed its output but runs on is still ended by the context.
    HANDLE waits[2] = {process.h, cancel.h};
    DWORD w = ::WaitForMultipleObjects(killed ? 1 : 2, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 + 1) {
      tree.Kill();
      killed = true;
      w = ::WaitForSingleObject(process.h, INFINITE);
    }
    if (w != WAIT_OBJECT_0) return Fail(win32::WinError("WaitForSingleObject", ::GetLastError()));
  }
  if (killed) return Fail(opts.ctx.Err().value_or(ErrCanceled));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code)) {
    return Fail(win32::WinError("GetExitCodeProcess", ::GetLastError()));
  }
  result.exitCode = static_cast<int>(code);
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
