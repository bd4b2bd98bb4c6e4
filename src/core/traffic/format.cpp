/*
 * Turns traffic figures into page text: byte counts scaled to binary units, floating byte amounts
 * clamped to whole int64 counts, and a connection's age from its RFC 3339 start.
 */
#include "core/traffic/format.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/format.h"

namespace tev::traffic {

std::string FormatBytes(std::int64_t n) {
  if (n < 0) n = 0;
  if (n < 1024) return Sprintf("%d B", n);
  constexpr std::array<char, 6> kUnits = {'K', 'M', 'G', 'T', 'P', 'E'};
  std::size_t k = 0;
  std::int64_t whole = n / 1024;
  // whole counts the further divisions by 1024 that still leave 1 or more, stopping at E: 3 MiB
  // gives whole 3072, one step makes it 3, so k is 1 and the unit is M.
  while (whole >= 1024 && k + 1 < kUnits.size()) {
    whole /= 1024;
    ++k;
  }
  double scaled = static_cast<double>(n);
  for (std::size_t i = 0; i <= k; ++i) scaled /= 1024.0;
  return Sprintf("%.2f %cB", scaled, kUnits[k]);
}

std::int64_t WholeBytes(double amount) {
  if (!std::isfinite(amount) || amount <= 0) return 0;
  // 2^63 is the first double beyond every int64.
  constexpr double kLimit = 9223372036854775808.0;
  if (amount >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(amount);
}

std::string FormatDuration(std::string_view start, WallTime now) {
  std::optional<WallTime> begun = ParseRFC3339(start);
  if (!begun || *begun > now) return "00:00";
  // The cast drops partial seconds; 7205 s gives 120 minutes and 5 seconds.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *begun).count();
  return Sprintf("%02d:%02d", secs / 60, secs % 60);
}

}  // namespace tev::traffic
