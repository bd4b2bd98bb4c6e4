#include "core/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <system_error>

#include "base/format.h"
#include "core/sys/posix/argv.h"
#include "core/sys/posix/sys_error.h"

extern char** environ;

namespace tev::sys {
namespace {

// Closes the descriptors it owns on every way out.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

using Clock = std::chrono::steady_clock;

// Reads what is there; false at the end of the stream or on an error.
bool readSome(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// Waits for `fds` with poll(); `timeoutMs` < 0 waits without limit.
void pollFor(pollfd* fds, nfds_t count, int timeoutMs) {
  while (::poll(fds, count, timeoutMs) < 0 && errno == EINTR) {
  }
}

// Reaps the child. One that closed its output but runs on is still ended
// when `wakeFd` becomes readable (the context ended): `killed` tells. With
// no `wakeFd` (-1) the wait has no end but the child's.
Result<int> waitExit(pid_t pid, int wakeFd, pid_t killTarget, bool& killed) {
  pollfd wake{wakeFd, POLLIN, 0};
  int status = 0;
  for (;;) {
    const bool block = wakeFd < 0 || killed;
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Fail(posix::SysError("waitpid", errno));
    if (r != 0) continue;
    // Still running: it usually ends with its output, so look again soon.
    wake.revents = 0;
    pollFor(&wake, 1, 20);
    if (wake.revents != 0) {
      ::kill(killTarget, SIGKILL);
      killed = true;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by a signal: report it the way a shell would.
  return 128 + WTERMSIG(status);
}

// The child's output until the end of the stream, or until `wake` becomes
// readable (the context ended); then the child is killed and output is read
// for at most `drain` more. Returns true when the child was killed.
bool collectOutput(int outFd, int wakeFd, pid_t killTarget, std::chrono::milliseconds drain,
                   std::string& output) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    pollFor(fds, 2, -1);
    if (fds[0].revents != 0 && !readSome(outFd, output)) return false;
    if (fds[1].revents != 0) break;
  }
  ::kill(killTarget, SIGKILL);
  const Clock::time_point until = Clock::now() + drain;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    fds[0].revents = 0;
    pollFor(fds, 1, static_cast<int>(left.count()));
    if (fds[0].revents != 0 && !readSome(outFd, output)) break;
  }
  return true;
}

}  // namespace

Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, const RunOptions& opts) {
  if (std::optional<Error> err = opts.ctx.Err()) return Fail(*err);
  Pipe out, wake;
  if (::pipe2(out.fd, O_CLOEXEC) != 0) return Fail(posix::SysError("pipe", errno));
  if (::pipe2(wake.fd, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(posix::SysError("pipe", errno));
  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&sa.actions, out.fd[1], 2);
  std::string dir = opts.workingDir.string();
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, dir.c_str());
  // A child that can be killed leads a process group of its own, so that
  // the kill reaches whatever it started too.
  const bool killable = opts.ctx.Token().stop_possible();
  SpawnAttr attr;
  if (killable) {
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }

  std::string prog = program.string();
  std::vector<std::string> argStorage{prog};
  argStorage.insert(argStorage.end(), args.begin(), args.end());
  std::vector<char*> argv = posix::CStringArray(argStorage);
  std::vector<std::string> envStorage;
  if (opts.environment) envStorage = opts.environment->Entries();
  std::vector<char*> envp = posix::CStringArray(envStorage);

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, prog.c_str(), &sa.actions, &attr.attr, argv.data(),
                          opts.environment ? envp.data() : environ);
  if (err != 0) return Fail(Errorf("start %s: %s", program, std::system_category().message(err)));
  out.closeEnd(1);
  ProcessOutput result;
  bool killed = false;
  Result<int> code = 0;
  {
    const int wakeWrite = wake.fd[1];
    std::stop_callback onEnd(opts.ctx.Token(), [wakeWrite] {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeWrite, &c, 1);
    });
    const pid_t killTarget = killable ? -pid : pid;
    killed = collectOutput(out.fd[0], wake.fd[0], killTarget, opts.drainAfterKill, result.output);
    code = waitExit(pid, killable ? wake.fd[0] : -1, killTarget, killed);
  }
  if (!code) return Fail(code.error());
  if (killed) return Fail(opts.ctx.Err().value_or(ErrCanceled));
  result.exitCode = *code;
  return result;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool ProcessAlive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool IsElevated() { return ::geteuid() == 0; }

}  // namespace tev::sys
