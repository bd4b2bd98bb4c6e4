// The process log: the last 500 entries of the whole process in one ring
// buffer, the log levels with their normalisation, and plain logging
// functions. The logging functions only record; emitting entries to the page
// is the application log's job.
#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/shared_mutex.h"

namespace tev::logger {

using LogSource = std::string;  // "app" or "core"

struct LogEntry {
  std::string type;     // level: "debug", "info", "warn" or "error"
  LogSource source;     // "app" or "core"
  std::string payload;  // the message
  std::string time;     // local "15:04:05"
  bool operator==(const LogEntry&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(LogEntry, type, source, payload, time)

class RingBuffer {
 public:
  explicit RingBuffer(std::size_t max = 500) : max_(max) {}

  void Add(LogEntry entry);
  std::vector<LogEntry> GetAll() const;  // oldest first
  // Entries whose payload or type contains `query`, ignoring case; an empty
  // query matches everything. Oldest first.
  std::vector<LogEntry> Search(std::string_view query) const;
  void Clear();

 private:
  const std::size_t max_;
  mutable SharedMutex mu_;
  std::deque<LogEntry> entries_;
};

// The process-wide buffer, created with room for 500 entries.
RingBuffer& Buffer();

// "debug", "info", "warn" or "error": trims and lower-cases `level`, maps
// trace to debug, warning to warn, fatal and panic to error, anything else to info.
std::string NormalizeLevel(std::string_view level);
int LevelRank(std::string_view level);
// True when `level` is at least as severe as `minLevel`.
bool ShouldShow(std::string_view minLevel, std::string_view level);

// Records an entry of the given level from source "app" at the current time.
void Log(std::string_view level, std::string message);

template <typename... Args>
void Infof(std::string_view format, const Args&... args) {
  Log("info", Sprintf(format, args...));
}
template <typename... Args>
void Warnf(std::string_view format, const Args&... args) {
  Log("warn", Sprintf(format, args...));
}
template <typename... Args>
void Errorf(std::string_view format, const Args&... args) {
  Log("error", Sprintf(format, args...));
}

}  // namespace tev::logger
