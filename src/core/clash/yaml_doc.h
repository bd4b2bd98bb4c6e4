// Profile documents: YAML texts whose root is a mapping, held as a yaml-cpp
// node tree.
//
// The core reads profiles with a YAML 1.2 parser that gives every plain
// scalar a type (null, bool, number or string). yaml-cpp keeps only the text,
// and its emitter writes a once-quoted "123456" back as a plain 123456, which
// the core would then read as a number. So a document parsed here remembers
// which scalars must stay strings (they carry the standard !!str tag), and
// EncodeYaml writes those double-quoted. Key order, anchors and aliases, and
// the flow or block style of collections survive a rewrite; comments do not.
//
// Reading helpers take `const YAML::Node&`: yaml-cpp's non-const operator[]
// inserts missing keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace tev::clash {

// The standard tag of a string scalar.
inline constexpr std::string_view kYamlStrTag = "tag:yaml.org,2002:str";

// Parses `text` as one YAML document whose root is a mapping with scalar,
// unique keys. An empty document gives an empty mapping.
Result<YAML::Node> ParseYamlMap(std::string_view text);

// Writes `doc` as YAML text; every string scalar reads back as a string.
Result<std::string> EncodeYaml(const YAML::Node& doc);

// The text of `node` when it is a string scalar in the core's reading (a
// quoted or block scalar, a !!str one, or a plain one that is not a null,
// bool or number); nothing otherwise.
std::optional<std::string> StringValue(const YAML::Node& node);

// The value of `key` in the mapping `node`; a null node when `node` is not a
// mapping or lacks the key. (yaml-cpp's own lookup of a missing key gives a
// node on which every type test throws.)
YAML::Node Field(const YAML::Node& node, std::string_view key);

// True when a plain scalar with this text reads as a string.
bool PlainScalarIsString(std::string_view text);

// A string scalar that EncodeYaml writes so that it reads back as this text.
YAML::Node StringNode(std::string_view text);

// A new, empty map or sequence in the node pool of the mapping `doc`.
// yaml-cpp keeps the nodes of one tree in one pool, and putting a node into
// a container of another pool merges the whole pool into it (one set insert
// per node), so a container that will hold a large document's nodes must be
// made in that document's pool. `doc` gains and loses a scratch key on the
// way: no other thread may use it meanwhile.
YAML::Node NewNodeIn(const YAML::Node& doc, YAML::NodeType::value type);

// A copy of the mapping `doc` in which `key` maps to `value`: an existing
// key keeps its place, a new one goes last. Every other key and value is the
// very same node as in `doc`, so anchors and aliases stay intact. The copy
// lives in `doc`'s node pool (see NewNodeIn).
YAML::Node WithKey(const YAML::Node& doc, std::string_view key, const YAML::Node& value);

}  // namespace tev::clash
