// Child processes for tests that need a second process: start a helper
// program with an argument vector (never through a shell), wait for it or
// kill it. A child still running when its ChildProcess goes away is killed
// and reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tev::test {

struct ChildExit {
  bool killed = false;  // ended by Kill() (or a signal), not on its own
  int code = -1;        // exit code when it ended on its own
};

class ChildProcess {
 public:
  static Result<ChildProcess> Start(const std::filesystem::path& program,
                                    const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  ChildExit Wait();
  // Nothing when the child still runs after `timeout`.
  std::optional<ChildExit> WaitFor(std::chrono::milliseconds timeout);
  // Kills the child at once (SIGKILL / TerminateProcess).
  void Kill();

 private:
  explicit ChildProcess(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a pid or a process HANDLE
  bool killRequested_ = false;
  std::optional<ChildExit> exit_;
};

// A helper program built next to the running test executable (the name
// without ".exe"; it is added on Windows).
std::filesystem::path HelperPath(std::string_view name);

// True when this Windows program runs under Wine rather than on Windows;
// always false elsewhere.
bool UnderWine();

}  // namespace tev::test
