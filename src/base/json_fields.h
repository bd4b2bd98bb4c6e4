// Lenient reads of one member of a JSON object that came from outside:
// a missing member, or one of another kind, reads as empty.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tev {

// The member `key` of `o` when it is a string; otherwise empty (also when
// `o` is no object).
inline std::string JsonText(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tev
