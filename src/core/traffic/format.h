// How traffic figures read on the page: byte counts ("1.50 KB"), and the
// age of a connection as minutes and seconds ("120:05").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tev::traffic {

// Below 1024 "%d B"; otherwise the largest unit (KB up to EB) that keeps the
// figure at 1 or above, with two decimals. Negative counts read as 0 B.
std::string FormatBytes(std::int64_t n);

// A byte amount that came as a floating-point figure (a rate, rate × time)
// as a whole count: the fraction dropped, NaN and negatives 0, huge values
// held at the largest count.
std::int64_t WholeBytes(double amount);

// The time from `start` (RFC 3339) to `now` as "%02d:%02d": whole minutes,
// not wrapped at 60, and seconds. "00:00" when `start` does not parse or
// lies in the future.
std::string FormatDuration(std::string_view start, WallTime now);

}  // namespace tev::traffic
