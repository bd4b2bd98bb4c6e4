// devcore's own log: every line goes to standard output in the core's
// `time="…" level=… msg="…"` form when it passes the configured level, and to
// every /logs subscriber whose level it reaches, whatever the configured level
// is. A subscriber that cannot keep up loses events (its buffer holds 1024),
// never blocks the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency.h"
#include "base/context.h"
#include "base/format.h"

namespace devcore {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

// "debug", "info", "warning", "error", "silent".
std::string_view LevelName(Level level);
// Exact names only (the /logs query); `ignoreCase` for configuration values.
std::optional<Level> ParseLevel(std::string_view text, bool ignoreCase);

struct LogEvent {
  Level level;
  std::string payload;
};

class LogHub {
 public:
  static constexpr std::size_t kSubscriberBuffer = 1024;
  using Subscription = tev::BoundedQueue<LogEvent>;

  explicit LogHub(Level level = Level::Info) : level_(level) {}

  void SetLevel(Level level) { level_.store(level); }
  Level GetLevel() const { return level_.load(); }

  void Log(Level level, const std::string& message);

  template <typename... Args>
  void Debugf(std::string_view f, const Args&... a) {
    Log(Level::Debug, tev::Sprintf(f, a...));
  }
  template <typename... Args>
  void Infof(std::string_view f, const Args&... a) {
    Log(Level::Info, tev::Sprintf(f, a...));
  }
  template <typename... Args>
  void Warnf(std::string_view f, const Args&... a) {
    Log(Level::Warning, tev::Sprintf(f, a...));
  }
  template <typename... Args>
  void Errorf(std::string_view f, const Args&... a) {
    Log(Level::Error, tev::Sprintf(f, a...));
  }

  // A subscription receives the events at or above `min` from now on.
  std::shared_ptr<Subscription> Subscribe(Level min);
  void Unsubscribe(const std::shared_ptr<Subscription>& sub);
  // Closes every subscription (their readers wake up and see the end).
  void CloseAll();
  std::size_t SubscriberCount() const;

 private:
  struct Subscriber {
    Level min;
    std::shared_ptr<Subscription> queue;
  };
  void print(Level level, std::string_view message);

  std::atomic<Level> level_;
  mutable std::mutex mu_;  // guards subs_ and closed_; innermost lock of devcore
  std::vector<Subscriber> subs_;
  bool closed_ = false;
  std::mutex printMu_;  // keeps lines on standard output whole; taken alone
};

// The time as RFC 3339 with nanoseconds and the local offset.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace devcore
