// EventSink: the one way every module tells the page that something happened.
//
// Emit(name, args...) sends a named event whose arguments are JSON-encodable
// values; the page receives them as a JSON array. An implementation never
// blocks the caller and drops events while no window exists.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tev {

class EventSink {
 public:
  virtual ~EventSink() = default;

  template <typename... Args>
  void Emit(std::string_view name, Args&&... args) {
    nlohmann::json list = nlohmann::json::array();
    (list.push_back(nlohmann::json(std::forward<Args>(args))), ...);
    EmitJson(name, std::move(list));
  }

  // `args` is always a JSON array.
  virtual void EmitJson(std::string_view name, nlohmann::json args) = 0;

  // The same with the array already written out as compact JSON text: large
  // payloads are cheaper to write directly than to build as a document. A
  // sink that only forwards text passes it on; this default reads it back.
  virtual void EmitSerialized(std::string_view name, std::string argsJson) {
    nlohmann::json args = nlohmann::json::parse(argsJson, nullptr, false);
    if (args.is_array()) EmitJson(name, std::move(args));
  }
};

// A sink that drops everything, for code paths that run before a window exists.
class NullEventSink final : public EventSink {
 public:
  void EmitJson(std::string_view, nlohmann::json) override {}
};

}  // namespace tev
