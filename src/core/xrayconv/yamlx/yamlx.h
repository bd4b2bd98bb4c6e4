// yamlx: the small write-only YAML emitter of the Xray conversion.
//
// A mihomo profile produced from an Xray configuration has a key order fixed
// by the converter and comments above its proxy groups; a general YAML
// library would sort the keys or lose the comments. yamlx offers
//
//   Map        an insertion-ordered string-keyed map, shared by handle (MapPtr)
//   Seq        a block sequence ("- item" lines)
//   FlowSeq    a one-line sequence of scalars ("[a, b]")
//   Raw        a scalar written exactly as given, never quoted
//   Commented  a Seq item with "# ..." comment lines above it
//
// and EncodeToString, which writes block-style YAML with two-space
// indentation and quotes a string only where a YAML reader would otherwise
// read something else than that string.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tev::yamlx {

class Map;
class Value;
using MapPtr = std::shared_ptr<Map>;

struct Raw {
  std::string text;
};

struct Seq {
  Seq() = default;
  Seq(std::initializer_list<Value> values);
  std::vector<Value> items;
};

struct FlowSeq {
  FlowSeq() = default;
  FlowSeq(std::initializer_list<Value> values);
  std::vector<Value> items;
};

// Only valid as an item of a Seq; `comment` may hold several lines.
struct Commented {
  Commented(std::string text, Value item);
  std::string comment;
  std::shared_ptr<const Value> value;
};

// One YAML value. Integers of every width keep their sign; a float is widened
// to double on the way in.
class Value {
 public:
  using Variant = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string, Raw, MapPtr, Seq, FlowSeq, Commented>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char> && std::is_signed_v<I>) Value(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <std::integral U>
  requires(!std::same_as<U, bool> && !std::same_as<U, char> && std::is_unsigned_v<U>) Value(U u)
      : v_(static_cast<std::uint64_t>(u)) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Raw r) : v_(std::move(r)) {}
  Value(MapPtr m) : v_(std::move(m)) {}
  Value(Seq s) : v_(std::move(s)) {}
  Value(FlowSeq s) : v_(std::move(s)) {}
  Value(Commented c) : v_(std::move(c)) {}

  const Variant& variant() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Variant v_;
};

// Insertion-ordered map with unique keys, only ever held by handle (NewMap).
// Setters return the handle itself so that calls chain:
//   auto proxy = NewMap()->Set("name", n)->Set("type", "vless");
// A map must not (directly or indirectly) contain itself.
class Map : public std::enable_shared_from_this<Map> {
  struct Token {};

 public:
  explicit Map(Token) {}

  // Stores `value` under `key`; an existing key keeps its position. Does
  // nothing for a null value, a null or empty Map, or an empty Seq/FlowSeq.
  MapPtr Set(std::string_view key, Value value);
  // Like Set; nothing for an empty text.
  MapPtr SetStr(std::string_view key, std::string text);
  // Like Set; nothing for 0.
  MapPtr SetInt(std::string_view key, std::int64_t number);
  // Stores true when `flag` is set; false is never written through this call.
  MapPtr SetBoolTrue(std::string_view key, bool flag);

  // The value under `key`, or nullptr when the key does not exist.
  const Value* Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
  std::size_t Len() const { return keys_.size(); }
  std::vector<std::string> Keys() const { return keys_; }

  const std::string& KeyAt(std::size_t i) const { return keys_[i]; }
  const Value& ValueAt(std::size_t i) const { return values_[i]; }

 private:
  friend MapPtr NewMap();
  std::vector<std::string> keys_;
  std::vector<Value> values_;
};

MapPtr NewMap();

// Encodes `value` as a YAML document at indentation 0. Fails, with no text,
// on a Commented outside a Seq ("yamlx: unsupported scalar type %T") and on a
// Map, Seq or FlowSeq inside a FlowSeq ("yamlx: FlowSeq only supports scalar
// items, got %T").
Result<std::string> EncodeToString(const Value& value);

}  // namespace tev::yamlx
