/*
 * Starts test child programs with posix_spawn and collects what they print. RunChild creates two
 * close-on-exec pipes, has the spawn duplicate their write ends onto descriptors 1 and 2, and
 * closes the parent's copies of those write ends so the read ends reach end of file when the child
 * exits. drain then empties both pipes until both close, and only after that does WaitChild reap
 * the child, whose status becomes an exit code or a signal number. StartChild captures nothing and
 * uses this process's environ, so its caller must call WaitChild itself. A failed pipe or spawn
 * returns the default ChildResult, whose exitCode is -1.
 */
#include "child_runner.h"

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tev::test {
namespace {

// The pointers point into v's strings, so they stay valid only while v lives and is not resized;
// this is why the callers copy their const argument vectors into local ones first. The trailing
// nullptr ends the list as posix_spawn requires.
std::vector<char*> cArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until both are closed, so neither child stream can fill up
// and block the child.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor, so a stream that is already closed is marked with -1 and
      // stays in the array; POLLHUP also shows up in revents, and the read that follows then
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argvIn,
                     const std::vector<std::string>& envIn) {
  std::vector<std::string> argv = argvIn, env = envIn;
  int outPipe[2], errPipe[2];
  ChildResult r;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return r;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid = 0;
  auto a = cArray(argv), e = cArray(env);
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return r;
  }
  drain(outPipe[0], errPipe[0], r.out, r.err);
  // The child is waited for only after both of its streams have closed.
  int status = WaitChild(pid);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

pid_t StartChild(const std::vector<std::string>& argvIn) {
  std::vector<std::string> argv = argvIn;
  auto a = cArray(argv);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, a.data(), environ) != 0) return -1;
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupts the wait; any other error leaves status at 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace tev::test

#endif  // _WIN32
