/*
 * Implements the process log buffer and level helpers. `Add` takes the exclusive lock and drops
 * the oldest entry once the buffer is full; `GetAll` and `Search` take the shared lock and return
 * copies. `NormalizeLevel` feeds `LevelRank`, which `ShouldShow` compares. `Log` records source
 * "app" with the local clock time.
 */
#include "core/logger/logger.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/casefold.h"
#include "base/clock.h"

namespace tev::logger {
namespace {

// ASCII lower-casing, for level names.
std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

void RingBuffer::Add(LogEntry entry) {
  std::unique_lock lock(mu_);
  // Keeps at most max_ entries: with the 500-entry buffer, the 501st `Add` drops the first entry.
  if (entries_.size() >= max_) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<LogEntry> RingBuffer::GetAll() const {
  std::shared_lock lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::vector<LogEntry> RingBuffer::Search(std::string_view query) const {
  // The texts are mostly Russian: case is ignored in every script.
  std::string q = FoldCase(query);
  std::shared_lock lock(mu_);
  std::vector<LogEntry> out;
  for (const LogEntry& e : entries_) {
    if (FoldCase(e.payload).find(q) != std::string::npos ||
        FoldCase(e.type).find(q) != std::string::npos) {
      out.push_back(e);
    }
  }
  return out;
}

void RingBuffer::Clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

RingBuffer& Buffer() {
  // Created on first use; function-local static initialisation is thread-safe.
  static RingBuffer buffer(500);
  return buffer;
}

std::string NormalizeLevel(std::string_view level) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = level.find_first_not_of(kSpace);
  auto e = level.find_last_not_of(kSpace);
  // Empty or all-whitespace input becomes "", which falls through to "info". For example, "
  // WARNING\n" trims to "warning" and maps to "warn".
  std::string l = b == std::string_view::npos ? "" : toLower(level.substr(b, e - b + 1));
  if (l == "debug" || l == "trace") return "debug";
  if (l == "warn" || l == "warning") return "warn";
  if (l == "error" || l == "fatal" || l == "panic") return "error";
  return "info";
}

// The order is debug 0 < info 1 < warn 2 < error 3; an unknown level ranks as info.
int LevelRank(std::string_view level) {
  std::string l = NormalizeLevel(level);
  if (l == "debug") return 0;
  if (l == "warn") return 2;
  if (l == "error") return 3;
  return 1;
}

bool ShouldShow(std::string_view minLevel, std::string_view level) {
  // For example, `ShouldShow("warn", "error")` gives 3 >= 2, which is true, and
  // `ShouldShow("warn", "info")` gives 1 >= 2, which is false.
  return LevelRank(level) >= LevelRank(minLevel);
}

void Log(std::string_view level, std::string message) {
  // The level is stored as passed, not normalised: `Log("WARNING", ...)` keeps "WARNING" as its
  // type.
  Buffer().Add(LogEntry{std::string(level), "app", std::move(message),
                        FormatLocalClock(std::chrono::system_clock::now())});
}

}  // namespace tev::logger
