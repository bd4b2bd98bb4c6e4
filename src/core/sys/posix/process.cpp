#include "core/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>

#include "base/format.h"

extern char** environ;

namespace tev::sys {
namespace {

Error sysError(std::string_view op, int err) {
  return Errorf("%s: %s", op, std::system_category().message(err));
}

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

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<int> waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(sysError("waitpid", errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by a signal: report it the way a shell would.
  return 128 + WTERMSIG(status);
}

// A started child whose standard output and error arrive on `out`.
struct Spawned {
  pid_t pid = 0;
  Pipe out;
};

// Starts `program`; with `ownGroup` the child leads a new process group, so
// that it can be killed together with everything it starts.
Status spawnChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                  bool ownGroup, Spawned& child) {
  if (::pipe2(child.out.fd, O_CLOEXEC) != 0) return Fail(sysError("pipe", errno));
  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, child.out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&sa.actions, child.out.fd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }

  std::string prog = program.string();
  std::vector<std::string> storage{prog};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  int err = ::posix_spawn(&child.pid, prog.c_str(), &sa.actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return Fail(Errorf("start %s: %s", program, std::system_category().message(err)));
  child.out.closeEnd(1);
  return {};
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Sprintf("%ds", d.count() / 1000);
  return Sprintf("%dms", d.count());
}

// Reads the child's output until it ends or `until` passes; false on time-out.
bool readUntil(int fd, std::chrono::steady_clock::time_point until, std::string& out) {
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT32_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;  // the loop head decides whether time is up
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Waits for the child to exit until `until`; nothing on time-out. A child
// that closed its output is normally about to exit, so a short poll suffices.
std::optional<Result<int>> waitExitUntil(pid_t pid, std::chrono::steady_clock::time_point until) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Result<int>(Fail(sysError("waitpid", errno)));
    if (r == pid) {
      if (WIFEXITED(status)) return Result<int>(WEXITSTATUS(status));
      return Result<int>(128 + WTERMSIG(status));
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    ::usleep(2000);
  }
}

}  // namespace

Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  Spawned child;
  if (auto s = spawnChild(program, args, false, child); !s) return Fail(s.error());
  ProcessOutput result;
  result.output = readAll(child.out.fd[0]);
  auto code = waitExit(child.pid);
  if (!code) return Fail(code.error());
  result.exitCode = *code;
  return result;
}

Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  Spawned child;
  if (auto s = spawnChild(program, args, true, child); !s) return Fail(s.error());
  ProcessOutput result;
  if (readUntil(child.out.fd[0], until, result.output)) {
    if (auto code = waitExitUntil(child.pid, until)) {
      if (!*code) return Fail(code->error());
      result.exitCode = **code;
      return result;
    }
  }
  // The whole group goes: a wrapper's children would otherwise keep running
  // (and keep the output pipe open).
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
  (void)waitExit(child.pid);
  return Fail(
      Errorf("%s: did not finish within %s and was killed", program, durationText(deadline)));
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool ProcessAlive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool IsElevated() { return ::geteuid() == 0; }

}  // namespace tev::sys
