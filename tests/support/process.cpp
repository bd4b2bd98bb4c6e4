/*
 * Starts a child program with stdin on the null device and stdout and stderr on pipes, then runs
 * three threads per child that collect both streams and the exit code into state guarded by mu_
 * and announced on cv_. Stdout, Stderr, WaitForOutput and Wait read that state, blocking on cv_
 * until text appears, the streams close or the child exits. POSIX builds use posix_spawn with a
 * reset signal state and waitpid; Windows builds use CreateProcessW with a quoted command line and
 * a UTF-16 environment block. The destructor kills the child and joins the threads.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
extern char** environ;
#endif

namespace tev::test {

namespace {

// Copies each NAME=value of this process into vars, split at the first '=' after the name; entries
// without '=' are dropped.
void readOwnEnvironment(std::map<std::string, std::string>& vars) {
#ifdef _WIN32
  LPCH block = GetEnvironmentStringsA();
  for (LPCH p = block; p && *p; p += std::strlen(p) + 1) {
    std::string kv = p;
    std::size_t eq = kv.find('=', 1);  // "=C:=C:\\" style entries start with '='
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (block) FreeEnvironmentStringsA(block);
#else
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
#endif
}

// The child's environment as NAME=value texts: `extra` set on top of this
// process's own, or `extra` alone.
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra, ChildProcess::Env mode) {
  // The map keeps names unique and sorted, so an `extra` entry replaces an inherited one of the
  // same name.
  std::map<std::string, std::string> vars;
  if (mode == ChildProcess::Env::Inherit) readOwnEnvironment(vars);
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_[0];
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return out_[1];
}

// The wait also ends once both streams have closed, because no more text can come; the search is
// then repeated, so the result is true only when the text was really seen. A child that exits
// without printing it gives false early, not after the full timeout.
bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return out_[0].find(text) != std::string::npos || out_[1].find(text) != std::string::npos ||
           streamsOpen_ == 0;
  }) && (out_[0].find(text) != std::string::npos || out_[1].find(text) != std::string::npos);
}

// Success needs both the exit code and both streams closed, so after it Stdout and Stderr hold all
// output; with a stream still open at the timeout the result is empty even if the exit code is
// known.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return exit_.has_value() && streamsOpen_ == 0; });
  if (streamsOpen_ != 0) return std::nullopt;
  return exit_;
}

// Failures are reported to gtest, not returned; on a timeout the child is killed and waited for so
// the output is final, and exitCode stays empty.
ChildRun RunToEnd(const ChildProcess::Options& opts, ChildProcess::Env env,
                  std::chrono::milliseconds timeout) {
  ChildRun run;
  auto child = ChildProcess::Start(opts, env);
  if (!child) {
    ADD_FAILURE() << "cannot start " << opts.argv.at(0) << ": " << child.error().Text();
    return run;
  }
  run.exitCode = (*child)->Wait(timeout);
  if (!run.exitCode) {
    ADD_FAILURE() << opts.argv.at(0) << " still ran after the time limit and was killed";
    (*child)->Kill();
    (*child)->Wait(timeout);
  }
  run.out = (*child)->Stdout();
  run.err = (*child)->Stderr();
  return run;
}

// Index 0 is stdout and 1 is stderr; pid_ and pipes_ must be set first, and the destructor joins
// all three threads.
void ChildProcess::startThreads() {
  threads_.emplace_back([this] { readLoop(0); });
  threads_.emplace_back([this] { readLoop(1); });
  threads_.emplace_back([this] { waitLoop(); });
}

bool ChildProcess::Running() const {
  std::lock_guard lock(mu_);
  return !exit_.has_value();
}

// True once any signal was sent while the child still ran, whether or not the child ended from it.
bool ChildProcess::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

#ifndef _WIN32

// Pipes are made close-on-exec so no child inherits the parent's ends; the dup2 copies onto
// descriptors 1 and 2 lose that flag and stay open in the child.
Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const Options& opts, Env envMode) {
  if (opts.argv.empty()) return Fail("no program to start");
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  int fds[2][2];
  for (auto& p : fds) {
    if (pipe2(p, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads stdin gets end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[0][1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1][1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());
  // A fresh signal state: the test runner's blocked or ignored signals must not leak in.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = childEnvironment(opts.env, envMode);
  std::vector<char*> argv, envp;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes argv[0] as the path itself; there is no PATH search.
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0][1]);
  ::close(fds[1][1]);
  // The write ends were closed above in either case: if the parent kept them, the readers would
  // never see end of file.
  if (rc != 0) {
    ::close(fds[0][0]);
    ::close(fds[1][0]);
    return Fail("spawn " + opts.argv[0] + ": " + std::strerror(rc));
  }
  c->pid_ = pid;
  c->pipes_[0] = fds[0][0];
  c->pipes_[1] = fds[1][0];
  c->startThreads();
  return c;
}

// A read of zero bytes or an error other than EINTR ends the stream; the read end is closed before
// streamsOpen_ drops.
void ChildProcess::readLoop(int which) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipes_[which], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    out_[which].append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(pipes_[which]);
  std::lock_guard lock(mu_);
  --streamsOpen_;
  cv_.notify_all();
}

// A child killed by a signal reports 128 plus its number, e.g. SIGKILL (9) gives 137.
void ChildProcess::waitLoop() {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  cv_.notify_all();
}

void ChildProcess::sendSignal(int sig) {
  // The waiter reaps the child; until it has, the pid cannot be reused.
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !exit_) {
    stopped_ = true;
    ::kill(static_cast<pid_t>(pid_), sig);
  }
}

void ChildProcess::Terminate() { sendSignal(SIGTERM); }
void ChildProcess::Interrupt() { sendSignal(SIGINT); }
void ChildProcess::Kill() { sendSignal(SIGKILL); }

// The helper is looked for beside the running executable; if /proc/self/exe cannot be read the
// parent path is empty and the bare name is returned.
std::filesystem::path HelperPath(std::string_view name) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / name;
}

bool UnderWine() { return false; }

#else  // _WIN32

namespace {

// The first call measures the UTF-16 length and the second converts; empty input returns early
// because a zero-length call reports failure.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument the way the C runtime splits a command line again.
std::wstring quoteArg(const std::wstring& a) {
  // Examples: `abc` stays as is, `a"b` becomes `"a\"b"`, `a b\` becomes `"a b\\"`, and an empty
  // argument becomes `""`.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t ch : a) {
    if (ch == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled plus one to escape the quote; elsewhere they are kept
    // as they are.
    out.append(ch == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += ch;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// Handles are inherited by every child created meanwhile; one start at a time
// keeps one child's pipes out of another.
std::mutex gSpawnMu;

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const Options& opts, Env envMode) {
  if (opts.argv.empty()) return Fail("no program to start");
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  // Inheritable handles go to the child; each read end then loses that flag, so only the write
  // ends are passed on.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnds[2] = {}, writeEnds[2] = {};
  for (int i = 0; i < 2; ++i) {
    if (!CreatePipe(&readEnds[i], &writeEnds[i], &sa, 0)) return Fail("CreatePipe failed");
    SetHandleInformation(readEnds[i], HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  std::wstring cmd;
  for (const auto& a : opts.argv) cmd += (cmd.empty() ? L"" : L" ") + quoteArg(widen(a));
  std::wstring envBlock;
  // Each NAME=value ends in a NUL and a second NUL ends the block; CREATE_UNICODE_ENVIRONMENT
  // marks it as wide.
  for (const auto& e : childEnvironment(opts.env, envMode)) envBlock += widen(e) + L'\0';
  envBlock += L'\0';
  std::wstring cwd = opts.cwd.empty() ? std::wstring() : opts.cwd.wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnds[0];
  si.hStdError = writeEnds[1];
  PROCESS_INFORMATION pi{};
  BOOL ok;
  {
    std::lock_guard lock(gSpawnMu);
    ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, envBlock.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  }
  // The error is read before CloseHandle can overwrite it.
  DWORD err = GetLastError();
  CloseHandle(writeEnds[0]);
  CloseHandle(writeEnds[1]);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(readEnds[0]);
    CloseHandle(readEnds[1]);
    return Fail("CreateProcess " + opts.argv[0] + " failed: error " + std::to_string(err));
  }
  CloseHandle(pi.hThread);
  c->process_ = pi.hProcess;
  c->pid_ = static_cast<long>(pi.dwProcessId);
  c->pipes_[0] = readEnds[0];
  c->pipes_[1] = readEnds[1];
  c->startThreads();
  return c;
}

void ChildProcess::readLoop(int which) {
  char buf[4096];
  DWORD n = 0;
  // Once every write end has closed, ReadFile fails or reads nothing and the loop ends.
  while (ReadFile(pipes_[which], buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard lock(mu_);
    out_[which].append(buf, n);
    cv_.notify_all();
  }
  CloseHandle(pipes_[which]);
  std::lock_guard lock(mu_);
  --streamsOpen_;
  cv_.notify_all();
}

void ChildProcess::waitLoop() {
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  std::lock_guard lock(mu_);
  exit_ = static_cast<int>(code);
  cv_.notify_all();
}

// Windows has no signals here: every form terminates the child with exit code 1.
void ChildProcess::sendSignal(int) {
  // The handle stays open until the destructor, so it cannot name another process.
  std::lock_guard lock(mu_);
  if (process_ && !exit_) {
    stopped_ = true;
    TerminateProcess(process_, 1);
  }
}

void ChildProcess::Terminate() { sendSignal(0); }
void ChildProcess::Interrupt() { sendSignal(0); }
void ChildProcess::Kill() { sendSignal(0); }

std::filesystem::path HelperPath(std::string_view name) {
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = 0;
  // A result equal to the buffer size means the path was truncated, so the buffer doubles until it
  // fits, e.g. 260 then 520.
  while ((n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()))) ==
         buf.size()) {
    buf.resize(buf.size() * 2);
  }
  buf.resize(n);
  return std::filesystem::path(buf).parent_path() / (std::string(name) + ".exe");
}

// True when ntdll exports wine_get_version.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#endif

// Kill comes first so the waiter and readers can finish; the process handle closes last because
// sendSignal relies on it until then.
ChildProcess::~ChildProcess() {
  Kill();
  for (auto& t : threads_) t.join();
#ifdef _WIN32
  if (process_) CloseHandle(process_);
#endif
}

}  // namespace tev::test
