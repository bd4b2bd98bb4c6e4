// Child processes and facts about processes.
//
// A child is always started from an argument vector, never through a shell,
// so no argument can change what runs. On Windows the vector is encoded into
// one command line with the quoting rules that the C runtime decodes again,
// and the child gets no console window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/sys/environment.h"

namespace tev::sys {

// What an executable's file name ends with here: ".exe" on Windows, nothing
// elsewhere. The one place that decides it.
#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
#endif

// The file name of the executable called `stem` ("clash" → "clash.exe" on
// Windows, "clash" elsewhere).
inline std::string ExecutableFileName(std::string_view stem) {
  return std::string(stem) + std::string(kExecutableSuffix);
}

struct ProcessOutput {
  int exitCode = 0;
  std::string output;  // standard output and standard error, interleaved as written
};

// Runs `program` (a full path) with `args`, waits for it to end, and returns
// its exit code and output. Fails only when the program cannot be started
// or waited for; a non-zero exit code is a result, not an error.
Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

struct RunOptions {
  std::filesystem::path workingDir;        // empty: this process's own
  std::optional<Environment> environment;  // nothing: this process's own
  // When the context ends before the child does, the child is killed (on
  // POSIX with every process it started: it leads a process group).
  Context ctx;
  // How long output is still read after a kill: a grandchild that inherited
  // the output pipe must not keep the caller waiting.
  std::chrono::milliseconds drainAfterKill{100};
};

// RunProcess with a working folder, an environment and a deadline. A child
// killed because `opts.ctx` ended gives that context's error (ErrCanceled or
// ErrDeadlineExceeded); a context that has already ended starts nothing.
Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, const RunOptions& opts);

// The same with a time limit: a program still running after `deadline` is
// killed, together with every process it started (its process group on
// POSIX, its job on Windows), and the run fails with "%s: did not finish
// within %v and was killed". `opts` gives the rest; its context still
// cancels the run early, with that context's own error.
Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds deadline, RunOptions opts = {});

std::uint32_t CurrentProcessId();

// True while a process with this id exists (including one we may not
// signal or query); false once it has ended. Ids are reused, so a true
// answer says only that some process has the id now.
bool ProcessAlive(std::uint32_t pid);

// True when the process runs with administrator rights (an elevated token
// on Windows, the effective user root on POSIX).
bool IsElevated();

}  // namespace tev::sys
