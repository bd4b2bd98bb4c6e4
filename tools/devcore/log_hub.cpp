/*
 * Formats devcore's log lines and fans each message out to its readers. Log prints a line to
 * standard output when the message reaches the hub's level, then, under mu_, offers a copy to
 * every subscriber queue whose minimum it reaches. Subscribe and Unsubscribe add and remove queues
 * under the same lock. CloseAll closes every queue and marks the hub closed, so any later
 * subscription comes back already closed. Timestamps come from FormatRFC3339Nano, which uses local
 * time and an offset computed without mktime.
 */
#include "log_hub.h"

#include "base/clock.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace devcore {

namespace {
// Indexed by the Level value, so the order must match the enum: Debug is 0 and Silent is 4.
constexpr std::array<std::string_view, 5> kLevelNames = {"debug", "info", "warning", "error",
                                                         "silent"};

// The offset of local time from UTC at `t`, in seconds. No mktime: it
// rewrites the process's time-zone state on every call, and log lines are
// formatted on many threads at once.
long utcOffsetSeconds(std::time_t t) {
  std::tm local = tev::LocalTime(std::chrono::system_clock::from_time_t(t));
#ifdef _WIN32
  // _mkgmtime treats the local fields as UTC, so the difference from `t` is the offset; for
  // example, two hours ahead of UTC gives 7200.
  return static_cast<long>(_mkgmtime(&local) - t);  // local fields read as if they were UTC
#else
  return local.tm_gmtoff;
#endif
}
}  // namespace

std::string_view LevelName(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<Level> ParseLevel(std::string_view text, bool ignoreCase) {
  std::string t = ignoreCase ? tev::ToLowerASCII(text) : std::string(text);
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (t == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // time_point_cast rounds toward zero, so for -0.5 s it gives 0 s; stepping back to -1 s keeps
  // the fraction at a non-negative 0.5 s.
  if (secs > t) secs -= seconds(1);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm = tev::LocalTime(secs);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = utcOffsetSeconds(tt);
  char zone[40];
  if (off == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    long a = off < 0 ? -off : off;
    // An offset of -19800 s gives a = 19800, which is 5 hours and 30 minutes, so the zone prints
    // as "-05:30".
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
  }
  // Go's RFC3339Nano: the fraction without trailing zeros, none at all when it is zero.
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  std::string f = frac;
  while (f.size() > 1 && f.back() == '0') f.pop_back();
  if (f == ".") f.clear();
  std::string out = std::string(date) + f + zone;
  return out;
}

void LogHub::Log(Level level, const std::string& message) {
  // The printed threshold and the subscriber minimums are independent, so a Debug subscriber still
  // gets Debug events while standard output shows only Info. Silent is never printed.
  if (level >= level_.load() && level != Level::Silent) print(level, message);
  std::lock_guard lock(mu_);
  if (closed_) return;
  for (const Subscriber& s : subs_) {
    if (level >= s.min) s.queue->TryPush(LogEvent{level, message});  // a full buffer drops it
  }
}

std::shared_ptr<LogHub::Subscription> LogHub::Subscribe(Level min) {
  auto q = std::make_shared<Subscription>(kSubscriberBuffer);
  std::lock_guard lock(mu_);
  // A hub that is already closed hands back a closed queue and keeps no reference to it.
  if (closed_) {
    q->Close();
  } else {
    subs_.push_back(Subscriber{min, q});
  }
  return q;
}

void LogHub::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const Subscriber& s) { return s.queue == sub; });
}

void LogHub::CloseAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const Subscriber& s : subs_) s.queue->Close();
  subs_.clear();
}

std::size_t LogHub::SubscriberCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void LogHub::print(Level level, std::string_view message) {
  std::string line = "time=\"" + FormatRFC3339Nano(std::chrono::system_clock::now()) +
                     "\" level=" + std::string(LevelName(level)) +
                     " msg=" + tev::QuoteString(message) + "\n";
  // The line is built before the lock is taken, so only the write and flush are serialised.
  std::lock_guard lock(printMu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace devcore
