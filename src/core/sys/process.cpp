// The platform-independent forms of RunProcess, built on the one that
// takes RunOptions.
#include "core/sys/process.h"

#include "base/format.h"

namespace tev::sys {
namespace {

std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds print as seconds: 5000 ms gives "5s" and 1500 ms gives "1500ms".
  if (d.count() % 1000 == 0) return Sprintf("%ds", d.count() / 1000);
  return Sprintf("%dms", d.count());
}

}  // namespace

Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  return RunProcess(program, args, RunOptions{});
}

Result<ProcessOutput> RunProcess(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds deadline, RunOptions opts) {
  auto [ctx, cancel] = WithTimeout(opts.ctx, deadline);
  // opts is a copy, so the child runs under the timed context without changing the caller's
  // options.
  opts.ctx = ctx;
  Result<ProcessOutput> run = RunProcess(program, args, opts);
  // Only ErrDeadlineExceeded is rewritten into the time-limit message. Other failures, such as
  // ErrCanceled, pass through unchanged.
  if (!run && IsError(run.error(), ErrDeadlineExceeded)) {
    return Fail(
        Errorf("%s: did not finish within %s and was killed", program, durationText(deadline)));
  }
  return run;
}

}  // namespace tev::sys
