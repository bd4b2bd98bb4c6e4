// A child process for tests: started from an argument list with extra
// environment variables and a working folder, its standard output and error
// captured as they arrive, and ended politely, forcibly or by itself.
//
//   auto child = ChildProcess::Start({.argv = {bin, "-v"}});
//   ASSERT_TRUE(child);
//   auto code = (*child)->Wait(5s);   // the exit code, or nothing on time-out
//
// A child still running when the object goes away is killed and reaped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tev::test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;                         // argv[0] is the program's path
    std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's own
    std::filesystem::path cwd;                             // empty: this process's
  };

  // Whether the child's environment starts from this process's (Inherit)
  // or is exactly `Options::env` (Exact).
  enum class Env { Inherit, Exact };

  static Result<std::unique_ptr<ChildProcess>> Start(const Options& opts, Env env = Env::Inherit);
  // The same with this process's environment and working folder.
  static Result<std::unique_ptr<ChildProcess>> Start(std::vector<std::string> argv) {
    return Start(Options{.argv = std::move(argv), .env = {}, .cwd = {}});
  }
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output or error contains `text`; false when the
  // time runs out or the child's output ended without it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);

  // SIGTERM; on Windows, which has no polite way, the same as Kill().
  void Terminate();
  // SIGINT; on Windows the same as Kill().
  void Interrupt();
  void Kill();

  // The exit code once the child has ended (a POSIX child ended by a signal
  // gives 128 plus the signal's number); nothing while it still runs after
  // `timeout`. Standard output and error are complete once this returns a code.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running() const;
  // True once Terminate(), Interrupt() or Kill() was called before the child
  // ended: its exit code then says nothing about how it ran.
  bool Stopped() const;
  long Pid() const { return pid_; }

 private:
  ChildProcess() = default;
  // The two output readers and the waiter, once the child runs.
  void startThreads();
  void readLoop(int which);
  void waitLoop();
  void sendSignal(int sig);

  long pid_ = 0;
#ifdef _WIN32
  void* process_ = nullptr;
  void* pipes_[2] = {nullptr, nullptr};
#else
  int pipes_[2] = {-1, -1};
#endif
  mutable std::mutex mu_;  // guards out_, exit_, stopped_, streamsOpen_
  std::condition_variable cv_;
  std::string out_[2];
  std::optional<int> exit_;
  bool stopped_ = false;
  int streamsOpen_ = 2;
  std::vector<std::thread> threads_;  // two readers and the waiter; joined by the destructor
};

// What a child printed and how it ended, for children run to their end.
struct ChildRun {
  std::optional<int> exitCode;  // nothing: it did not start, or was killed at the time limit
  std::string out, err;
};

// Starts `opts` and waits for its end; a child still running after
// `timeout` is killed. A child that cannot be started fails the test.
ChildRun RunToEnd(const ChildProcess::Options& opts,
                  ChildProcess::Env env = ChildProcess::Env::Inherit,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A helper program built next to the running test executable (the name
// without ".exe"; it is added on Windows).
std::filesystem::path HelperPath(std::string_view name);

// True when this Windows program runs under Wine rather than on Windows;
// always false elsewhere.
bool UnderWine();

}  // namespace tev::test
