// Starting a test's child program with a chosen environment and reading
// its standard output and standard error separately (POSIX only).
#pragma once

#ifndef _WIN32
#include <sys/types.h>

#include <string>
#include <vector>

namespace tev::test {

struct ChildResult {
  int exitCode = -1;  // -1 when it did not exit on its own
  int signal = 0;     // the signal that ended it, 0 if none
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) with exactly `env`
// ("NAME=value" entries) and waits for it.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Starts `argv` with the environment of this process; the caller waits.
pid_t StartChild(const std::vector<std::string>& argv);
// Waits for `pid`; returns its raw wait status.
int WaitChild(pid_t pid);

}  // namespace tev::test

#endif  // _WIN32
