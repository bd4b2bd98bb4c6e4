#include "core/sys/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include "base/format.h"
#include "core/sys/error_text.h"
#include "core/sys/posix/argv.h"
#include "core/sys/posix/sys_error.h"

extern char** environ;

namespace tev::sys {

namespace {

// A start or kill refused for want of rights says so to callers that ask.
Error spawnError(std::string_view op, int err) {
  Error e = posix::SysError(op, err);
  if (err == EACCES || err == EPERM) return Error::Wrapping(e.Text(), {ErrAccessDenied});
  return e;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const std::filesystem::path& workingDir) {
  SpawnSetup s;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, workingDir.c_str());
  // Its own process group, so that a terminal's Ctrl+C for us is not also its.
  posix_spawnattr_setpgroup(&s.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string prog = program.string();
  std::vector<std::string> storage{prog};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv = posix::CStringArray(storage);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return Fail(spawnError(Sprintf("start %s", prog), rc));
  std::unique_ptr<Child> c(new Child());
  c->pid_ = static_cast<std::uint32_t>(pid);
  return c;
}

Child::~Child() {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ == 0) return;
  int status = 0;
  // Reap it if it has ended; a running child is left to run.
  if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == static_cast<pid_t>(pid_)) {
    reaped_ = true;
  }
}

Status Child::Kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return {};
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) {
    return Fail(spawnError("kill", errno));
  }
  return {};
}

int Child::Wait() {
  // Wait without reaping, so that the id cannot be reused while Kill() may
  // still use it; then reap under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exitCode_;
}

Result<std::filesystem::path> ProcessImagePath(std::uint32_t pid) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(Sprintf("/proc/%d/exe", pid), ec);
  if (ec) return Fail(Errorf("image path of process %d: %s", pid, sys::ErrorText(ec)));
  return path;
}

Status TerminateProcessByID(std::uint32_t pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    return Fail(spawnError(Sprintf("terminate process %d", pid), pid == 0 ? ESRCH : errno));
  }
  return {};
}

namespace {

// A descriptor of one process (not of whatever has its id later).
class PidFD {
 public:
  explicit PidFD(std::uint32_t pid)
      : fd_(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0))) {}
  ~PidFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFD(const PidFD&) = delete;
  PidFD& operator=(const PidFD&) = delete;
  bool Valid() const { return fd_ >= 0; }
  // 0 only probes: true while the process has not ended.
  bool Signal(int sig) const { return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }

 private:
  int fd_;
};

// The running image and `image` are one file: the same inode, or (the core
// was replaced on disk since it started) the same full path.
bool sameImage(std::uint32_t pid, const std::filesystem::path& image) {
  std::error_code ec;
  std::filesystem::path exe = Sprintf("/proc/%d/exe", pid);
  if (std::filesystem::equivalent(exe, image, ec)) return true;
  std::filesystem::path running = std::filesystem::read_symlink(exe, ec);
  if (ec) return false;
  std::string text = running.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  std::filesystem::path want = std::filesystem::weakly_canonical(image, ec);
  return !ec && std::filesystem::path(text) == want;
}

}  // namespace

Result<bool> TerminateProcessIfImage(std::uint32_t pid, const std::filesystem::path& image) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  PidFD proc(pid);
  if (!proc.Valid()) {
    if (errno == ESRCH) return false;
    return Fail(spawnError(Sprintf("open process %d", pid), errno));
  }
  bool same = sameImage(pid, image);
  // The process the descriptor names must still be the one /proc showed:
  // had it ended in between, its id could have gone to another program.
  if (!same || !proc.Signal(0)) return false;
  if (!proc.Signal(SIGKILL)) {
    if (errno == ESRCH) return false;
    return Fail(spawnError(Sprintf("terminate process %d", pid), errno));
  }
  return true;
}

}  // namespace tev::sys
