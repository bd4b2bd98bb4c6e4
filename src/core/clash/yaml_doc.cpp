#include "core/clash/yaml_doc.h"

#include <yaml-cpp/anchor.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "core/clash/internal.h"

namespace tev::clash::detail {
struct NodeIdentityTag {};
}  // namespace tev::clash::detail

// yaml-cpp keeps a node's identity private; its own emitter reads it as a
// friend to tell an alias from an equal copy. Node befriends every
// specialisation of as_if, and this one hands out the same identity (the
// node's shared value) so that the writer below can do what that emitter does.
template <>
struct YAML::as_if<tev::clash::detail::NodeIdentityTag, void> {
  static const void* Of(const YAML::Node& node) {
    return node.m_pNode ? static_cast<const void*>(node.m_pNode->ref()) : nullptr;
  }
};

namespace tev::clash {
namespace {

const void* NodeIdentity(const YAML::Node& node) {
  return YAML::as_if<detail::NodeIdentityTag, void>::Of(node);
}

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// Digits of one base with "_" separators, at least one digit.
bool isDigitRun(std::string_view s, int base) {
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    bool ok = base == 2    ? (c == '0' || c == '1')
              : base == 8  ? (c >= '0' && c <= '7')
              : base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : isDigit(c);
    if (!ok) return false;
    any = true;
  }
  return any;
}

bool isInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() > 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'b') return isDigitRun(s.substr(2), 2);
    if (p == 'o') return isDigitRun(s.substr(2), 8);
    if (p == 'x') return isDigitRun(s.substr(2), 16);
  }
  return isDigitRun(s, 10);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Plain texts that YAML 1.1 readers take for something other than a string,
// beyond what PlainScalarIsString already refuses. Writing these quoted keeps
// every reader on the string side.
bool ambiguousForOldReaders(std::string_view s) {
  if (s.empty()) return true;
  if (std::string_view("0123456789+-.~").find(s[0]) != std::string_view::npos) return true;
  return oneOf(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON",
                   "off", "Off", "OFF", "=", "<<"});
}

bool mustQuote(std::string_view s) { return !PlainScalarIsString(s) || ambiguousForOldReaders(s); }

// Remembers the collections already visited, so that aliases (which share
// their node) are walked once. Parsed nodes keep the position of their first
// token, so identity is only compared among the few nodes of one position.
class VisitedSet {
 public:
  bool Insert(const YAML::Node& node) {
    auto& bucket = byPos_[node.Mark().pos];
    for (const YAML::Node& seen : bucket) {
      if (seen.is(node)) return false;
    }
    bucket.push_back(node);
    return true;
  }

 private:
  std::unordered_map<int, std::vector<YAML::Node>> byPos_;
};

// Gives every quoted scalar whose text could read as something else the
// !!str tag, so that the emitter quotes it again.
void markQuotedStrings(const YAML::Node& root) {
  VisitedSet visited;
  std::vector<YAML::Node> stack{root};
  while (!stack.empty()) {
    YAML::Node node = stack.back();
    stack.pop_back();
    if (node.IsScalar()) {
      if (node.Tag() == "!" && mustQuote(node.Scalar())) node.SetTag(std::string(kYamlStrTag));
      continue;
    }
    if (!node.IsSequence() && !node.IsMap()) continue;
    if (!visited.Insert(node)) continue;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (node.IsMap()) {
        stack.push_back(it->first);
        stack.push_back(it->second);
      } else {
        stack.push_back(*it);
      }
    }
  }
}

// The number of nodes the core's reader decodes for `root`, aliases
// expanded (each shared collection counted every time it is reached), and
// the number of distinct nodes. Sums saturate instead of overflowing.
class ExpandedSize {
 public:
  std::uint64_t Of(const YAML::Node& node) {
    if (!node.IsSequence() && !node.IsMap()) {
      ++distinct_;
      return 1;
    }
    auto& bucket = memo_[node.Mark().pos];
    for (const auto& [seen, size] : bucket) {
      if (seen.is(node)) return size;
    }
    ++distinct_;
    std::uint64_t total = 1;
    for (auto it = node.begin(); it != node.end(); ++it) {
      total = add(total, node.IsMap() ? add(Of(it->first), Of(it->second)) : Of(*it));
    }
    memo_[node.Mark().pos].emplace_back(node, total);
    return total;
  }
  std::uint64_t Distinct() const { return distinct_; }

 private:
  static std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }
  std::unordered_map<int, std::vector<std::pair<YAML::Node, std::uint64_t>>> memo_;
  std::uint64_t distinct_ = 0;
};

// The share of alias-expanded nodes the core's reader allows: 99 % up to
// 400,000 decoded nodes, falling to 10 % at 4,000,000.
double allowedAliasRatio(std::uint64_t decoded) {
  if (decoded <= 400'000) return 0.99;
  if (decoded >= 4'000'000) return 0.10;
  return 0.99 - 0.89 * (static_cast<double>(decoded) - 400'000) / 3'600'000;
}

// A document whose aliases multiply it (a "billion laughs" bomb) is refused
// the way the core refuses it, before anything stores it.
Status checkAliasExpansion(const YAML::Node& root) {
  ExpandedSize size;
  std::uint64_t decoded = size.Of(root);
  std::uint64_t viaAliases = decoded - std::min(decoded, size.Distinct());
  if (viaAliases > 100 && decoded > 1000 &&
      static_cast<double>(viaAliases) / static_cast<double>(decoded) > allowedAliasRatio(decoded)) {
    return Fail("yaml: document contains excessive aliasing");
  }
  return {};
}

std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Scalar: return "!!str";
    case YAML::NodeType::Null: return "!!null";
    default: return "!!map";
  }
}

// The core reads profiles as UTF-8 text of printable characters only (tab,
// line feed and carriage return aside), and so must this reader: yaml-cpp
// lets stray bytes through and turns them into U+FFFD on the next write,
// and takes a text with NUL bytes for UTF-16.
Status checkYamlText(std::string_view s) {
  if (std::size_t at = detail::InvalidUTF8At(s); at != std::string_view::npos) {
    return Fail(Errorf("yaml: invalid UTF-8 at byte %d", at));
  }
  if (std::size_t at = detail::NonPrintableAt(s); at != std::string_view::npos) {
    return Fail(Errorf("yaml: control characters are not allowed (byte %d)", at));
  }
  return {};
}

// YAML counts a lone CR as a line break and yaml-cpp does not, so every
// break becomes LF before yaml-cpp sees the text.
std::string normalizeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      out.push_back('\n');
    }
  }
  return out;
}

int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

Status checkRootKeys(const YAML::Node& root) {
  std::unordered_map<std::string, int> seen;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const YAML::Node key = it->first;  // a copy: `it->` hands out a temporary
    if (!key.IsScalar()) return Fail(Errorf("yaml: line %d: invalid map key", lineOf(key)));
    auto [pos, inserted] = seen.emplace(key.Scalar(), lineOf(key));
    if (!inserted) {
      return Fail(Errorf("yaml: line %d: mapping key %q already defined at line %d", lineOf(key),
                         key.Scalar(), pos->second));
    }
  }
  return {};
}

bool isPlainTagName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

// Writes a node tree the way yaml-cpp's own emitter does (a node reached
// more than once becomes an anchor, later an alias, numbered in writing
// order), except for strings: a !!str scalar is written without its tag,
// double-quoted where a plain form would read as something else.
class TreeWriter {
 public:
  explicit TreeWriter(YAML::Emitter& out) : out_(out) {}

  void Write(const YAML::Node& root) {
    count(root);
    write(root);
  }

 private:
  void count(const YAML::Node& node) {
    if (++refs_[NodeIdentity(node)] > 1) return;
    if (node.IsSequence()) {
      for (const YAML::Node& child : node) count(child);
    } else if (node.IsMap()) {
      for (auto it = node.begin(); it != node.end(); ++it) {
        count(it->first);
        count(it->second);
      }
    }
  }

  void write(const YAML::Node& node) {
    const void* id = NodeIdentity(node);
    YAML::anchor_t anchor = YAML::NullAnchor;
    if (refs_[id] > 1) {
      auto [it, first] = anchors_.emplace(id, anchors_.size() + 1);
      if (!first) {
        out_ << YAML::Alias(std::to_string(it->second));
        return;
      }
      anchor = it->second;
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar: scalar(node.Tag(), anchor, node.Scalar()); break;
      case YAML::NodeType::Sequence:
        beginCollection(node, anchor);
        out_ << YAML::BeginSeq;
        for (const YAML::Node& child : node) write(child);
        out_ << YAML::EndSeq;
        break;
      case YAML::NodeType::Map:
        beginCollection(node, anchor);
        out_ << YAML::BeginMap;
        for (auto it = node.begin(); it != node.end(); ++it) {
          out_ << YAML::Key;
          write(it->first);
          out_ << YAML::Value;
          write(it->second);
        }
        out_ << YAML::EndMap;
        break;
      default:  // null (its tag is not kept, as yaml-cpp's emitter does)
        props("", anchor);
        out_ << YAML::Null;
    }
  }

  void scalar(const std::string& tag, YAML::anchor_t anchor, const std::string& value) {
    if (tag == kYamlStrTag) {
      props("", anchor);
      if (mustQuote(value) || value.find('\r') != std::string::npos) out_ << YAML::DoubleQuoted;
      out_ << value;
      return;
    }
    props(tag, anchor);
    // yaml-cpp would write a CR as it is, where other readers see a break.
    if (value.find('\r') != std::string::npos) out_ << YAML::DoubleQuoted;
    out_ << value;
  }

  void beginCollection(const YAML::Node& node, YAML::anchor_t anchor) {
    props(node.Tag(), anchor);
    // An empty block collection would come out as "key:\n  []".
    if (node.Style() == YAML::EmitterStyle::Flow || node.size() == 0) out_ << YAML::Flow;
    if (node.Style() == YAML::EmitterStyle::Block) out_ << YAML::Block;
  }

  void props(const std::string& tag, YAML::anchor_t anchor) {
    if (!tag.empty() && tag != "?" && tag != "!") {
      // The short forms "!!int" and "!name" where the name allows them;
      // anything else verbatim, which takes every tag the parser gave.
      std::string_view t = tag;
      if (t.starts_with(kYamlTagPrefix) && isPlainTagName(t.substr(kYamlTagPrefix.size()))) {
        out_ << YAML::SecondaryTag(std::string(t.substr(kYamlTagPrefix.size())));
      } else if (t.starts_with("!") && isPlainTagName(t.substr(1))) {
        out_ << YAML::LocalTag(std::string(t.substr(1)));
      } else {
        out_ << YAML::VerbatimTag(tag);
      }
    }
    if (anchor != YAML::NullAnchor) out_ << YAML::Anchor(std::to_string(anchor));
  }

  YAML::Emitter& out_;
  std::unordered_map<const void*, int> refs_;
  std::unordered_map<const void*, YAML::anchor_t> anchors_;
};

Result<std::string> emitted(const YAML::Emitter& e) {
  if (!e.good()) return Fail(Errorf("yaml: %s", e.GetLastError()));
  return std::string(e.c_str(), e.size());
}

}  // namespace

bool PlainScalarIsString(std::string_view s) {
  if (oneOf(s, {"", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
                "<<"})) {
    return false;
  }
  std::string_view unsigned_ = s;
  if (!unsigned_.empty() && (unsigned_[0] == '+' || unsigned_[0] == '-'))
    unsigned_.remove_prefix(1);
  if (oneOf(unsigned_, {".inf", ".Inf", ".INF"}) || oneOf(s, {".nan", ".NaN", ".NAN"})) {
    return false;
  }
  return !isInteger(s) && !isFloat(s);
}

Result<YAML::Node> ParseYamlMap(std::string_view text) {
  if (auto s = checkYamlText(text); !s) return Fail(s.error());
  YAML::Node root;
  try {
    root = YAML::Load(normalizeLineBreaks(text));
  } catch (const std::exception& e) {
    return Fail(Errorf("%s", e.what()));
  }
  if (root.IsNull() || !root.IsDefined()) return YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) {
    return Fail(
        Errorf("yaml: line %d: cannot unmarshal %s into a mapping", lineOf(root), kindName(root)));
  }
  if (auto s = checkRootKeys(root); !s) return Fail(s.error());
  if (auto s = checkAliasExpansion(root); !s) return Fail(s.error());
  markQuotedStrings(root);
  return root;
}

Result<std::string> EncodeYaml(const YAML::Node& doc) {
  try {
    YAML::Emitter out;
    TreeWriter(out).Write(doc);
    Result<std::string> text = emitted(out);
    if (!text) return text;
    text->push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: %s", e.what()));
  }
}

std::optional<std::string> StringValue(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == kYamlStrTag) return node.Scalar();
  if ((tag.empty() || tag == "?") && PlainScalarIsString(node.Scalar())) return node.Scalar();
  return std::nullopt;
}

YAML::Node Field(const YAML::Node& node, std::string_view key) {
  if (!node.IsDefined() || !node.IsMap()) return YAML::Node();
  const YAML::Node value = node[std::string(key)];
  return value.IsDefined() ? value : YAML::Node();
}

YAML::Node StringNode(std::string_view text) {
  YAML::Node node{std::string(text)};
  node.SetTag(mustQuote(text) ? std::string(kYamlStrTag) : "!");
  return node;
}

YAML::Node NewNodeIn(const YAML::Node& doc, YAML::NodeType::value type) {
  YAML::Node fresh(type);
  if (!doc.IsMap()) return fresh;
  static const std::string kScratch = "\x01tevrolan-scratch";
  YAML::Node holder = doc;
  holder.force_insert(kScratch, fresh);  // merges fresh's one-node pool into doc's
  holder.remove(kScratch);
  return fresh;
}

YAML::Node WithKey(const YAML::Node& doc, std::string_view key, const YAML::Node& value) {
  YAML::Node out = NewNodeIn(doc, YAML::NodeType::Map);
  out.SetStyle(doc.Style());
  bool placed = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!placed && it->first.IsScalar() && it->first.Scalar() == key) {
      out.force_insert(it->first, value);
      placed = true;
    } else {
      out.force_insert(it->first, it->second);
    }
  }
  if (!placed) out.force_insert(StringNode(key), value);
  return out;
}

}  // namespace tev::clash
