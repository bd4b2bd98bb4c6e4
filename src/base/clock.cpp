/*
 * Provides the real clock, a FakeClock that tests move by hand, and conversions between WallTime
 * and calendar fields, clock text and RFC 3339 text. FakeClock keeps its time, its count of
 * current sleepers and its count of Sleep calls under one mutex with one condition variable.
 * Sleep, Advance and the two wait helpers all notify or wait on that condition variable, so a test
 * can wait until a loop is inside Sleep and then Advance past its wake time. ParseRFC3339 walks
 * the text with one shared position through small readers, each of which consumes what it matches.
 */
#include "base/clock.h"

#include <cctype>
#include <ctime>

#include "base/format.h"

namespace tev {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  // Context::Wait returns true when the context ended, so negating it gives true only when the
  // full duration passed.
  bool Sleep(std::chrono::nanoseconds d, const Context& ctx) override { return !ctx.Wait(d); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime start) : now_(start) {}

WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(std::chrono::nanoseconds d, const Context& ctx) {
  std::unique_lock lock(mu_);
  // The wake time is fixed from fake time at entry; only Advance moves now_, so the sleeper wakes
  // once the advances add up to `d`.
  WallTime until = now_ + std::chrono::duration_cast<WallTime::duration>(d);
  ++sleepers_;
  ++sleepCalls_;
  // Wakes WaitForSleepers and WaitForSleepCalls so they see the new counts.
  cv_.notify_all();
  bool reached = ctx.WaitFor(lock, cv_, [&] { return now_ >= until; });
  // Decremented whether time or the context ended the wait.
  --sleepers_;
  return reached;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<WallTime::duration>(d);
  cv_.notify_all();
}

bool FakeClock::WaitForSleepers(std::size_t n, const Context& ctx) {
  std::unique_lock lock(mu_);
  // Counts only callers still inside Sleep, so one already woken by Advance no longer counts.
  return ctx.WaitFor(lock, cv_, [&] { return sleepers_ >= n; });
}

std::size_t FakeClock::SleepCalls() const {
  std::lock_guard lock(mu_);
  return sleepCalls_;
}

bool FakeClock::WaitForSleepCalls(std::size_t n, const Context& ctx) {
  std::unique_lock lock(mu_);
  return ctx.WaitFor(lock, cv_, [&] { return sleepCalls_ >= n; });
}

namespace {

enum class Zone { Local, UTC };

// `t` broken down into calendar fields of the local zone or of UTC, by the
// platform's thread-safe conversions.
std::tm brokenDown(WallTime t, Zone zone) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  if (zone == Zone::Local) {
    localtime_s(&tm, &tt);
  } else {
    gmtime_s(&tm, &tt);
  }
#else
  if (zone == Zone::Local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
#endif
  return tm;
}

}  // namespace

std::tm LocalTime(WallTime t) { return brokenDown(t, Zone::Local); }

std::tm UTCTime(WallTime t) { return brokenDown(t, Zone::UTC); }

std::string FormatLocalClock(WallTime t) {
  std::tm tm = LocalTime(t);
  return Sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// Reads exactly `width` digits at `pos` and moves past them.
std::optional<int> digits(std::string_view s, std::size_t& pos, int width) {
  // The length check comes first, so a string that is too short fails instead of reading past its
  // end.
  if (pos + static_cast<std::size_t>(width) > s.size()) return std::nullopt;
  int v = 0;
  for (int i = 0; i < width; ++i) {
    char c = s[pos++];
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool expect(std::string_view s, std::size_t& pos, std::string_view any) {
  // Accepts any one character of `any`, so "Tt " takes 'T', 't' or a space in a single call.
  if (pos >= s.size() || any.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// The fraction after the seconds, as nanoseconds (digits past the ninth dropped).
std::optional<std::chrono::nanoseconds> fraction(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || s[pos] != '.') return std::chrono::nanoseconds{0};
  ++pos;
  std::int64_t ns = 0;
  int count = 0;
  for (; pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos, ++count) {
    // Digits past the ninth are consumed but not added. Example: ".5" leaves count 1 and ns 5,
    // which the loop below scales to 500000000.
    if (count < 9) ns = ns * 10 + (s[pos] - '0');
  }
  // A dot with no digit after it is rejected.
  if (count == 0) return std::nullopt;
  for (int i = count; i < 9; ++i) ns *= 10;
  return std::chrono::nanoseconds{ns};
}

// "Z" or "±hh:mm" as the offset east of UTC.
std::optional<std::chrono::minutes> zone(std::string_view s, std::size_t& pos) {
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
    return std::chrono::minutes{0};
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  int sign = s[pos++] == '-' ? -1 : 1;
  auto h = digits(s, pos, 2);
  if (!h || !expect(s, pos, ":")) return std::nullopt;
  auto m = digits(s, pos, 2);
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  // Example: "-05:30" gives -330 minutes.
  return std::chrono::minutes{sign * (*h * 60 + *m)};
}

}  // namespace

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, "-")) return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || !expect(s, pos, "-")) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d || !expect(s, pos, "Tt ")) return std::nullopt;
  auto h = digits(s, pos, 2);
  if (!h || !expect(s, pos, ":")) return std::nullopt;
  auto mi = digits(s, pos, 2);
  if (!mi || !expect(s, pos, ":")) return std::nullopt;
  auto sec = digits(s, pos, 2);
  if (!sec) return std::nullopt;
  auto frac = fraction(s, pos);
  if (!frac) return std::nullopt;
  auto offset = zone(s, pos);
  // Any text left after the zone rejects the whole string.
  if (!offset || pos != s.size()) return std::nullopt;
  year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // A leap second (60) is read as the next second's start.
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  // Subtracting the offset turns the local reading into UTC: 10:00+02:00 becomes 08:00Z. A seconds
  // value of 60 simply adds into the next minute.
  auto t = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*sec} + *frac - *offset;
  return time_point_cast<WallTime::duration>(t);
}

std::string FormatRFC3339(WallTime t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds down, so instants before the epoch land on the correct day.
  sys_days day = floor<days>(ns);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> tod{ns - day};
  // Always prints nine fraction digits and "Z", whatever the input's precision or zone was.
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                 static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                 static_cast<int>(tod.seconds().count()),
                 static_cast<long long>(tod.subseconds().count()));
}

}  // namespace tev
