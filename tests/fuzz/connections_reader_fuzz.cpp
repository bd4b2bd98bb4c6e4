// The core's connection list, whatever it holds: reading it ends, and it
// gives what a reading of the whole document gives (the same success, the
// same records), however the answer is spelt.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/traffic/connections.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;
using tev::traffic::RawConnection;

// The reading of a document, member by member: the reference.
std::string text(const json& o, const char* key) {
  // Integers are rendered as their digits and strings are used as they are. Anything else, or a
  // missing key, gives an empty string; for example, port 443 becomes "443".
  auto it = o.find(key);
  if (it == o.end()) return {};
  if (it->is_number_integer()) return it->dump();
  return it->is_string() ? it->get<std::string>() : std::string();
}

// Clamps to the range 0 to INT64_MAX: a missing or non-number value gives 0, a negative value
// gives 0, and a float is truncated. For example, 12.9 gives 12, -3 gives 0 and 1e30 gives
// INT64_MAX.
std::int64_t count(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || d <= 0) return 0;
    // The literal rounds to 2^63 as a double, so this test catches every value that would overflow
    // the cast.
    return d >= 9223372036854775807.0 ? INT64_MAX : static_cast<std::int64_t>(d);
  }
  if (it->is_number_unsigned()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(it->get<std::uint64_t>(), static_cast<std::uint64_t>(INT64_MAX)));
  }
  return std::max<std::int64_t>(0, it->get<std::int64_t>());
}

RawConnection reference(const json& c) {
  RawConnection r;
  r.id = text(c, "id");
  auto meta = c.find("metadata");
  // When metadata is missing or not an object, the metadata fields stay at their defaults.
  if (meta != c.end() && meta->is_object()) {
    r.metadata = {text(*meta, "network"),    text(*meta, "type"),
                  text(*meta, "sourceIP"),   text(*meta, "destinationIP"),
                  text(*meta, "sourcePort"), text(*meta, "destinationPort"),
                  text(*meta, "host")};
  }
  r.upload = count(c, "upload");
  r.download = count(c, "download");
  r.start = text(c, "start");
  auto chains = c.find("chains");
  if (chains != c.end() && chains->is_array()) {
    for (const json& e : *chains) {
      // Chain entries that are not strings are skipped rather than rejected.
      if (e.is_string()) r.chains.push_back(e.get<std::string>());
    }
  }
  r.rule = text(c, "rule");
  r.rulePayload = text(c, "rulePayload");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = tev::traffic::ParseConnections(body);

  json doc = json::parse(body, nullptr, false);
  const json* list = nullptr;
  // The body must be a JSON object. A missing or null "connections" counts as an empty list; any
  // other value must be an array. For example, {} is usable with no records, while {"connections":
  // {}} is not.
  bool usable = !doc.is_discarded() && doc.is_object();
  if (usable) {
    auto it = doc.find("connections");
    if (it != doc.end() && !it->is_null()) list = &*it;
    usable = !list || list->is_array();
  }
  FUZZ_CHECK(got.has_value() == usable);
  if (!got) {
    FUZZ_CHECK(!got.error().Text().empty());
    return 0;
  }
  std::vector<RawConnection> want;
  if (list) {
    for (const json& c : *list) {
      // Elements of the list that are not objects are skipped, not errors.
      if (c.is_object()) want.push_back(reference(c));
    }
  }
  FUZZ_CHECK(got->size() == want.size());
  // Records are compared through their JSON form, so every member that the conversion writes must
  // match.
  for (std::size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(json((*got)[i]) == json(want[i]));
  return 0;
}
