/*
 * Starts a program with posix_spawn, giving it this process's environment, and follows it by its
 * pid. Wait blocks in waitpid, while WaitFor polls with WNOHANG every 2 ms until its deadline.
 * Both store the decoded outcome in exit_, so later calls return it without touching the pid
 * again. Kill sends SIGKILL and records that it was asked for. The destructor kills and reaps a
 * child that has not been reaped yet, and skips an object whose handle a move set to -1.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "support/process.h"

extern char** environ;

namespace tev::test {
namespace fs = std::filesystem;

Result<ChildProcess> ChildProcess::Start(const fs::path& program,
                                         const std::vector<std::string>& args) {
  // The argument vector is the program's path as given, followed by `args` in order.
  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into `all`, which must outlive the spawn call; the final null ends the list
  // as exec requires.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence system_category on `err`.
  int err = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return Fail(Errorf("spawn %s: %s", program, std::system_category().message(err)));
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      killRequested_(other.killRequested_),
      exit_(std::move(other.exit_)) {}

ChildProcess::~ChildProcess() {
  // A moved-from object has nothing to stop, and a child already reaped has no pid left to signal.
  if (handle_ == -1 || exit_) return;
  Kill();
  Wait();
}

namespace {
// A signal gives {true, -1}, a normal exit gives {false, status}, and any other state gives -1.
// Example: a child calling exit(3) decodes to {false, 3}.
ChildExit decode(int status) {
  if (WIFSIGNALED(status)) return {true, -1};
  return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
}  // namespace

ChildExit ChildProcess::Wait() {
  if (exit_) return *exit_;
  int status = 0;
  // waitpid is retried only when a signal interrupted it.
  while (::waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 && errno == EINTR) {
  }
  exit_ = decode(status);
  return *exit_;
}

std::optional<ChildExit> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs; only a return equal to the pid
    // means it ended.
    if (::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG) == handle_) {
      exit_ = decode(status);
      return exit_;
    }
    // The do-while always checks once, so a zero timeout still reports a child that has already
    // ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

void ChildProcess::Kill() {
  if (exit_) return;
  killRequested_ = true;
  ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

fs::path HelperPath(std::string_view name) {
  std::error_code ec;
  // On failure `self` is empty, and the result is just `name` relative to the working folder.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / name;
}

bool UnderWine() {
  return false;
}

}  // namespace tev::test
