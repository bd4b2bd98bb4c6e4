#include "core/sys/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  Pipe out;
  if (::pipe2(out.fd, O_CLOEXEC) != 0) return Fail(sysError("pipe", errno));
  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&sa.actions, out.fd[1], 2);

  std::string prog = program.string();
  std::vector<std::string> storage{prog};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, prog.c_str(), &sa.actions, nullptr, argv.data(), environ);
  if (err != 0) return Fail(Errorf("start %s: %s", program, std::system_category().message(err)));
  out.closeEnd(1);
  ProcessOutput result;
  result.output = readAll(out.fd[0]);
  auto code = waitExit(pid);
  if (!code) return Fail(code.error());
  result.exitCode = *code;
  return result;
}

std::uint32_t CurrentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

bool ProcessAlive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool IsElevated() {
  return ::geteuid() == 0;
}

}  // namespace tev::sys
