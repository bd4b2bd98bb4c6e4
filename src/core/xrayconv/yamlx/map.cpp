/*
 * Stores Map entries as two parallel vectors, keys and values, in insertion order, and looks keys
 * up by linear search. Setters drop values that would only produce an empty entry, so the
 * converter can pass optional data through unchecked. Commented holds its item through a pointer
 * because Value itself contains Commented and cannot hold it directly.
 */
#include "core/xrayconv/yamlx/yamlx.h"

#include <algorithm>

namespace tev::yamlx {

Seq::Seq(std::initializer_list<Value> values) : items(values) {}
FlowSeq::FlowSeq(std::initializer_list<Value> values) : items(values) {}

Commented::Commented(std::string text, Value item)
    : comment(std::move(text)), value(std::make_shared<const Value>(std::move(item))) {}

namespace {

// Values that would only write an empty or meaningless entry are never stored,
// so the converter can set optional keys without checking them first.
bool storable(const Value& v) {
  const auto& var = v.variant();
  if (std::holds_alternative<std::monostate>(var)) return false;
  if (const auto* m = std::get_if<MapPtr>(&var)) return *m && (*m)->Len() > 0;
  if (const auto* s = std::get_if<Seq>(&var)) return !s->items.empty();
  if (const auto* f = std::get_if<FlowSeq>(&var)) return !f->items.empty();
  return true;
}

}  // namespace

// Overwriting an existing key keeps its first position. shared_from_this needs the map to be owned
// by a shared_ptr, which NewMap guarantees.
MapPtr Map::Set(std::string_view key, Value value) {
  if (!storable(value)) return shared_from_this();
  auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it != keys_.end()) {
    values_[static_cast<std::size_t>(it - keys_.begin())] = std::move(value);
  } else {
    keys_.emplace_back(key);
    values_.push_back(std::move(value));
  }
  return shared_from_this();
}

// The typed setters skip their zero value entirely, so an empty text, a 0 or a false is never
// written.
MapPtr Map::SetStr(std::string_view key, std::string text) {
  if (text.empty()) return shared_from_this();
  return Set(key, Value(std::move(text)));
}

MapPtr Map::SetInt(std::string_view key, std::int64_t number) {
  if (number == 0) return shared_from_this();
  return Set(key, Value(number));
}

MapPtr Map::SetBoolTrue(std::string_view key, bool flag) {
  if (!flag) return shared_from_this();
  return Set(key, Value(true));
}

const Value* Map::Get(std::string_view key) const {
  auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return nullptr;
  return &values_[static_cast<std::size_t>(it - keys_.begin())];
}

// Token is private and NewMap is a friend, so every Map is created inside a shared_ptr.
MapPtr NewMap() { return std::make_shared<Map>(Map::Token{}); }

}  // namespace tev::yamlx
