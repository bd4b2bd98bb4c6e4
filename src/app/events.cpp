/*
 * Accepts a name from the plain table or one built from a task or geodata key plus a suffix.
 */
#include "app/events.h"

#include <algorithm>

namespace tev::app {
namespace {

// `name` is `prefix` followed by one of `suffixes`.
template <std::size_t N>
bool endsWithOneOf(std::string_view name, std::string_view prefix,
                   const std::array<std::string_view, N>& suffixes) {
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  return std::ranges::find(suffixes, rest) != suffixes.end();
}

}  // namespace

bool IsKnownEvent(std::string_view name) {
  if (std::ranges::find(kEventNames, name) != kEventNames.end()) return true;
  // Example: "core-update-start" matches task "core-update" with suffix "-start".
  for (std::string_view task : kTaskNames) {
    if (endsWithOneOf(name, task, kTaskSuffixes)) return true;
  }
  for (std::string_view key : kGeoKeys) {
    // Non-geo names leave at the first key. Example: "geo-update-mmdb-busy" drops its 11-character
    // prefix to "mmdb-busy", which matches key "mmdb" and suffix "-busy".
    if (!name.starts_with("geo-update-")) break;
    if (endsWithOneOf(name.substr(11), key, kGeoSuffixes)) return true;
  }
  return false;
}

}  // namespace tev::app
