/*
 * Finds the adapter bound under a method name and runs it, wrapping any std::exception in an error
 * prefixed with that name; Names lists the bound names in the map's sorted order.
 */
#include "app/bindings.h"

#include <cstdio>
#include <cstdlib>

namespace tev::app {

Result<nlohmann::json> BindingTable::Call(std::string_view method, const nlohmann::json& args) {
  auto it = adapters_.find(method);
  if (it == adapters_.end()) return Fail(Errorf("unknown method: %s", method));
  try {
    // Wrong argument counts and undecodable arguments already come back from the adapter as failed
    // Results; this catch takes what the bound method or its result encoding throws.
    return it->second(args);
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", method, e.what()));
  }
}

std::vector<std::string> BindingTable::Names() const {
  std::vector<std::string> names;
  names.reserve(adapters_.size());
  for (const auto& [name, adapter] : adapters_) names.push_back(name);
  return names;
}

void BindingTable::add(std::string name, Adapter adapter) {
  // Two entries of one name would silently hide one of them.
  if (!adapters_.emplace(std::move(name), std::move(adapter)).second) {
    std::fputs("binding table: a method name is bound twice\n", stderr);
    std::abort();
  }
}

}  // namespace tev::app
