#include "core/xrayconv/xray/jsondoc.h"

#include <iterator>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"

namespace tev::xray::detail {

namespace {

// An input iterator over the text that records how far the parser has read.
// nlohmann's SAX events carry no positions; the parser reads one byte at a
// time through this iterator, so the furthest byte read tells where a token
// ended (a number token is followed by one byte of look-ahead).
class TrackingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIter() = default;
  TrackingIter(const char* p, const char** head) : p_(p), head_(head) {}
  reference operator*() const { return *p_; }
  TrackingIter& operator++() {
    ++p_;
    if (head_ != nullptr) *head_ = p_;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIter& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** head_ = nullptr;
};

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Library messages start with "[json.exception.parse_error.101] "; the
// bracketed tag means nothing to a user. They quote the input they stopped
// at, which may be any bytes.
std::string cleanMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return ToValidUTF8(what);
}

}  // namespace

class SaxBuilder {
 public:
  using json = nlohmann::json;

  explicit SaxBuilder(JDoc& doc) : doc_(doc), base_(doc.text_.data()), head_(base_) {}

  const char** head() { return &head_; }
  const std::string& error() const { return error_; }

  bool null() { return scalar(JKind::Null); }
  bool boolean(bool) { return scalar(JKind::Bool); }
  bool number_integer(json::number_integer_t) { return scalar(JKind::Number); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(JKind::Number); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(JKind::Number); }
  bool string(std::string& s) {
    if (!scalar(JKind::String)) return false;
    doc_.nodes_.back().str = std::move(s);
    return true;
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(JKind::Object); }
  bool start_array(std::size_t) { return open(JKind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    key_ = std::move(k);
    cursor_ = offset();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = cleanMessage(e.what());
    return false;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(head_ - base_); }

  // A value starts after the separators that follow the last known token end.
  std::size_t valueStart() const {
    const std::string& t = doc_.text_;
    std::size_t i = cursor_;
    if (i == 0 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' ||
                            t[i] == ':' || t[i] == ',')) {
      ++i;
    }
    return i;
  }

  // False when the document has too many values already.
  bool add(JKind kind, std::size_t begin, NodeId& id) {
    if (doc_.nodes_.size() >= kMaxJSONValues) {
      error_ = Sprintf("the document has more than %d JSON values", kMaxJSONValues);
      return false;
    }
    id = static_cast<NodeId>(doc_.nodes_.size());
    if (!stack_.empty()) {
      JNode& parent = doc_.nodes_[stack_.back()];
      if (parent.kind == JKind::Object) {
        parent.members.push_back({std::move(key_), id});
        key_.clear();
      } else {
        parent.items.push_back(id);
      }
    }
    JNode node;
    node.kind = kind;
    node.begin = begin;
    doc_.nodes_.push_back(std::move(node));
    return true;
  }

  bool scalar(JKind kind) {
    std::size_t begin = valueStart();
    NodeId id = 0;
    if (!add(kind, begin, id)) return false;
    std::size_t end = offset();
    if (kind == JKind::Number) {
      end = begin;
      while (end < doc_.text_.size() && isNumberByte(doc_.text_[end])) ++end;
    }
    doc_.nodes_[id].end = end;
    cursor_ = end;
    return true;
  }

  bool open(JKind kind) {
    if (stack_.size() >= kMaxJSONDepth) {
      error_ = Sprintf("JSON nesting is deeper than %d levels", kMaxJSONDepth);
      return false;
    }
    NodeId id = 0;
    if (!add(kind, offset() - 1, id)) return false;
    stack_.push_back(id);
    cursor_ = offset();
    return true;
  }

  bool close() {
    doc_.nodes_[stack_.back()].end = offset();
    stack_.pop_back();
    cursor_ = offset();
    return true;
  }

  JDoc& doc_;
  const char* base_;
  const char* head_;
  std::size_t cursor_ = 0;
  std::vector<NodeId> stack_;
  std::string key_;
  std::string error_;
};

Result<JDoc> JDoc::Parse(std::string_view text) {
  JDoc doc;
  // Files saved in a legacy code page still read: like other lenient JSON
  // readers, bytes that are not UTF-8 become U+FFFD instead of failing.
  doc.text_ = ToValidUTF8(text);
  SaxBuilder sax(doc);
  const char* b = doc.text_.data();
  const char* e = b + doc.text_.size();
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(TrackingIter(b, sax.head()), TrackingIter(e, nullptr), &sax);
  } catch (const nlohmann::json::exception& ex) {
    return Fail(cleanMessage(ex.what()));
  }
  if (!ok) return Fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return doc;
}

std::string_view KindName(JKind kind) {
  switch (kind) {
    case JKind::Null: return "null";
    case JKind::Bool: return "bool";
    case JKind::Number: return "number";
    case JKind::String: return "string";
    case JKind::Array: return "array";
    case JKind::Object: return "object";
  }
  return "value";
}

}  // namespace tev::xray::detail
