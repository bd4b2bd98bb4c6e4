#include "base/clock.h"

#include <ctime>

#include "base/format.h"

namespace tev {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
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
  WallTime until = now_ + std::chrono::duration_cast<WallTime::duration>(d);
  ++sleepers_;
  ++sleepCalls_;
  cv_.notify_all();
  bool reached = ctx.WaitFor(lock, cv_, [&] { return now_ >= until; });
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

std::tm LocalTime(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return tm;
}

std::string FormatLocalClock(WallTime t) {
  std::tm tm = LocalTime(t);
  return Sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tev
