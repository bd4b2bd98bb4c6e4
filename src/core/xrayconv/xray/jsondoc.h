// A read-only JSON tree that keeps what a lenient reader needs and a plain
// DOM loses: every member of an object in document order (duplicate keys
// included) and the exact source text of every value.
//
// The tree is filled from nlohmann/json's SAX parser, so the syntax rules and
// the error texts are that library's. Nodes live in one flat vector and refer
// to each other by index, which keeps destruction non-recursive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tev::xray::detail {

enum class JKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

using NodeId = std::uint32_t;

struct JMember {
  std::string key;
  NodeId value;
};

struct JNode {
  JKind kind = JKind::Null;
  std::size_t begin = 0;  // source span of the value, [begin, end)
  std::size_t end = 0;
  std::string str;               // the decoded text of a string
  std::vector<NodeId> items;     // array elements
  std::vector<JMember> members;  // object members in document order
};

// Containers nested deeper than this are refused, so that hostile input
// cannot exhaust the stack of the record decoders.
inline constexpr std::size_t kMaxJSONDepth = 512;

// A document with more values than this is refused: each value costs a node
// of about a hundred bytes and a record later, so a 50 MiB "[{},{},...]"
// would otherwise take gigabytes. A 5 MB configuration of 2,000 outbounds
// has about 150,000 values.
inline constexpr std::size_t kMaxJSONValues = 1'000'000;

class JDoc {
 public:
  // Parses exactly one JSON value (white space around it allowed).
  static Result<JDoc> Parse(std::string_view text);

  NodeId Root() const { return 0; }
  const JNode& Node(NodeId id) const { return nodes_[id]; }
  // The value's source text, without surrounding white space.
  std::string_view Raw(NodeId id) const {
    const JNode& n = nodes_[id];
    return std::string_view(text_).substr(n.begin, n.end - n.begin);
  }

 private:
  friend class SaxBuilder;
  std::string text_;
  std::vector<JNode> nodes_;
};

// "string", "number", "object", "array", "bool" or "null".
std::string_view KindName(JKind kind);

}  // namespace tev::xray::detail
