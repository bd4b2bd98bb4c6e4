/*
 * Keeps the variables as an ordered list of name/value pairs. Every lookup matches names by the
 * platform's case rule, and Set updates an existing pair in place, so names stay unique and
 * Entries lists them in the order they were first set.
 */
#include "core/sys/environment.h"

#include <algorithm>

#include "base/text.h"

namespace tev::sys {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return EnvNamesIgnoreCase() ? EqualFoldASCII(a, b) : a == b;
}

}  // namespace

Environment::Environment(std::initializer_list<std::pair<std::string, std::string>> vars) {
  for (const auto& [name, value] : vars) Set(name, value);
}

std::vector<std::pair<std::string, std::string>>::iterator Environment::find(
    std::string_view name) {
  return std::find_if(vars_.begin(), vars_.end(),
                      [&](const auto& v) { return sameName(v.first, name); });
}

std::optional<std::string> Environment::Get(std::string_view name) const {
  // Repeats find's search because find returns a mutable iterator and cannot be called from this
  // const method.
  auto it = std::find_if(vars_.begin(), vars_.end(),
                         [&](const auto& v) { return sameName(v.first, name); });
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void Environment::Set(std::string_view name, std::string_view value) {
  auto it = find(name);
  if (it != vars_.end()) {
    // The stored spelling of the name is kept: where case is ignored, Set("Path", v) after "PATH"
    // leaves "PATH=v".
    it->second = std::string(value);
  } else {
    vars_.emplace_back(std::string(name), std::string(value));
  }
}

void Environment::Unset(std::string_view name) {
  auto it = find(name);
  if (it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> Environment::Entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [name, value] : vars_) {
    std::string entry = name;
    entry += '=';
    entry += value;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tev::sys
