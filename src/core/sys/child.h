// A child process that keeps running on its own: the core. Started from an
// argument vector (never through a shell) with a working folder and no
// console window, its standard input, output and error going nowhere, then
// waited for, killed, or found again by its id after a restart of ours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace tev::sys {

// Starting a program failed because the system refused access to it (not
// executable, blocked by policy, still locked by a scanner).
inline const Error ErrAccessDenied{"access is denied"};

class Child {
 public:
  // Fails with an error wrapping ErrAccessDenied when the system refuses
  // to run `program`.
  static Result<std::unique_ptr<Child>> Start(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::filesystem::path& workingDir);
  // Does not stop the child; a child that has ended is reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::uint32_t Pid() const { return pid_; }
  // Ends the child at once (SIGKILL / TerminateProcess). Killing a child
  // that has already ended is not an error.
  Status Kill();
  // Blocks until the child ends; its exit code (128 + the signal on POSIX
  // when a signal ended it). Call from one thread only.
  int Wait();

 private:
  Child() = default;
  std::uint32_t pid_ = 0;
#ifdef _WIN32
  void* handle_ = nullptr;  // the process HANDLE
#endif
  // On POSIX the id stays ours until the child is reaped: Wait() reaps it
  // under mu_, and Kill() signals only while it is not reaped, so a kill
  // never reaches a process that took over the id.
  std::mutex mu_;
  bool reaped_ = false;
  int exitCode_ = -1;
};

// The full path of the executable that process `pid` runs.
Result<std::filesystem::path> ProcessImagePath(std::uint32_t pid);

// Ends process `pid` at once (not a child of ours necessarily).
Status TerminateProcessByID(std::uint32_t pid);

// Ends process `pid` at once when it runs the executable `image`: the same
// file, not merely one of the same name (other programs ship a file called
// like ours). The process is opened once for the check and the kill, so an
// id taken over by another process in between is never hit. True when it
// was ended; false when it runs something else or is gone.
Result<bool> TerminateProcessIfImage(std::uint32_t pid, const std::filesystem::path& image);

}  // namespace tev::sys
