// An injectable clock for time-driven logic (schedulers, tickers, retention),
// and the program's wall-clock text form.
//
// Production code takes a Clock& and uses SystemClock(); tests pass a
// FakeClock and move time forward with Advance(), so nothing waits for real
// time to pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tev {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  // Sleeps for `d` of this clock's time; false when `ctx` ended first.
  virtual bool Sleep(std::chrono::nanoseconds d, const Context& ctx) = 0;
};

Clock& SystemClock();

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime{} + std::chrono::hours(24 * 365 * 50));
  WallTime Now() const override;
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx) override;

  // Moves time forward and wakes every sleeper whose time has come.
  void Advance(std::chrono::nanoseconds d);
  // Blocks until at least `n` callers are inside Sleep (or `ctx` ends).
  bool WaitForSleepers(std::size_t n, const Context& ctx);
  // How many times Sleep was entered so far, and a wait until it has been
  // entered `n` times: a loop that sleeps between steps is done with a step
  // once it sleeps again.
  std::size_t SleepCalls() const;
  bool WaitForSleepCalls(std::size_t n, const Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  WallTime now_;
  std::size_t sleepers_ = 0;
  std::size_t sleepCalls_ = 0;
};

// The calendar fields of `t` in the local time zone, and in UTC.
std::tm LocalTime(WallTime t);
std::tm UTCTime(WallTime t);

// Local wall-clock time as "15:04:05" (hours, minutes, seconds, two digits each).
std::string FormatLocalClock(WallTime t);

// An RFC 3339 timestamp ("2025-02-28T15:48:25.123456789+08:00", "…Z"; a
// space or lower-case "t" between date and time, any number of fraction
// digits); nullopt for anything else.
std::optional<WallTime> ParseRFC3339(std::string_view text);
// `t` in UTC as "2025-02-28T07:48:25.123456789Z".
std::string FormatRFC3339(WallTime t);

}  // namespace tev
