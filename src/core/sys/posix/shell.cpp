#include "core/sys/shell.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "core/sys/posix/runtime_dir.h"

extern char** environ;

namespace tev::sys {
namespace fs = std::filesystem;

namespace {

Error shellError(std::string_view why) { return Errorf("xdg-open failed: %s", why); }

std::optional<fs::path> findInPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty()) {
      fs::path candidate = dir / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

// The opener is started in a grandchild so that this process neither waits
// for the opened program (some desktops run it in the opener's foreground)
// nor leaves a zombie behind. A close-on-exec pipe reports a failed exec.
Status ShellOpen(const fs::path& path) {
  auto opener = findInPath("xdg-open");
  if (!opener) return Fail(shellError("xdg-open is not installed"));
  std::string program = opener->string(), target = path.string();
  std::vector<char*> argv = {program.data(), target.data(), nullptr};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(shellError(posix::ErrnoText(errno)));
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(shellError(posix::ErrnoText(err)));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      ::execve(argv[0], argv.data(), environ);
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return Fail(shellError(posix::ErrnoText(err)));
  return {};
}

}  // namespace tev::sys
