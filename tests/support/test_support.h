// Helpers shared by the test suites.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/event_sink.h"

namespace tev::test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

void WriteText(const std::filesystem::path& p, const std::string& text);
std::string ReadText(const std::filesystem::path& p);

// tests/fixtures/<name> (TEV_FIXTURES names the fixtures folder), and the
// names of its subfolders in byte order: one golden case each.
std::filesystem::path FixtureDir(const std::string& name);
std::vector<std::string> FixtureCases(const std::string& name);

// ASSERT_TRUE(Ok(f())) says why f failed: the error's text, not only "false".
template <typename T>
::testing::AssertionResult Ok(const Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Text();
}

// Records every event; lets a test wait for one to arrive.
class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json args;
  };
  void EmitJson(std::string_view name, nlohmann::json args) override;
  std::vector<Event> Events() const;
  std::vector<std::string> Names() const;
  // Waits (up to `timeout`) until an event named `name` has been recorded.
  bool WaitFor(const std::string& name,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A one-shot countdown with std::latch's interface. The Windows build's
// std::latch can miss its wake-up (see cmake/mingw-w64-x86_64.cmake), so
// tests use this one.
class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  void count_down() {
    std::lock_guard lock(mu_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;
};

// Sets an environment variable of this process (and of the children it
// starts from then on). Call it before starting threads that read it.
void SetEnv(const std::string& name, const std::string& value);

// Polls `cond` until it holds or `timeout` passes; for conditions that have
// no notification of their own.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets or clears the immutable attribute of a file, which stops even root
// from deleting or renaming it; false where the file system or the process
// cannot (always on Windows, which has no such attribute).
bool SetImmutable(const std::filesystem::path& p, bool on);

}  // namespace tev::test
