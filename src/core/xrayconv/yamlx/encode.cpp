/*
 * Serializes a Value tree into block-style YAML by recursive descent. Each method appends to one
 * shared buffer, `out_`. `value` dispatches on the held alternative. `mapValue` writes whatever
 * follows a "key:", and `seq` writes "- " items. The `inl` flag tells a callee that the current
 * line already holds a "- " prefix, so its first line must not be padded again. EncodeToString
 * runs a fresh Encoder at indent 0 and returns the buffer only if every step succeeded.
 */
#include <string>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "core/xrayconv/yamlx/scalar.h"
#include "core/xrayconv/yamlx/yamlx.h"

namespace tev::yamlx {
namespace {

using detail::Where;

// Names the held alternative for error messages only; a monostate matches no branch and ends as
// "nil".
std::string typeName(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, MapPtr>) return "yamlx.Map";
        if constexpr (std::is_same_v<T, Seq>) return "yamlx.Seq";
        if constexpr (std::is_same_v<T, FlowSeq>) return "yamlx.FlowSeq";
        if constexpr (std::is_same_v<T, Commented>) return "yamlx.Commented";
        if constexpr (std::is_same_v<T, Raw>) return "yamlx.Raw";
        if constexpr (std::is_same_v<T, std::string>) return "string";
        if constexpr (std::is_same_v<T, double>) return "float64";
        if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
        if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
        if constexpr (std::is_same_v<T, bool>) return "bool";
        return "nil";
      },
      v.variant());
}

// Null, bools and integers become fixed text, and floats go through FormatFloat (".inf", ".nan" or
// shortest form). Strings are quoted only when needed, and Raw is copied verbatim. Map, Seq,
// FlowSeq and Commented all fail here, which is how a Commented outside a Seq is rejected.
Result<std::string> scalarString(const Value& v, Where where) {
  const auto& var = v.variant();
  if (std::holds_alternative<std::monostate>(var)) return std::string("null");
  if (const bool* b = std::get_if<bool>(&var)) return std::string(*b ? "true" : "false");
  if (const auto* i = std::get_if<std::int64_t>(&var)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&var)) return std::to_string(*u);
  if (const double* d = std::get_if<double>(&var)) return detail::FormatFloat(*d);
  if (const auto* s = std::get_if<std::string>(&var)) return detail::QuoteScalar(*s, where);
  if (const Raw* r = std::get_if<Raw>(&var)) return r->text;
  return Fail(Errorf("yamlx: unsupported scalar type %s", typeName(v)));
}

// A null handle yields nullptr, which every caller writes exactly like an empty map.
const Map* mapOf(const Value& v) {
  const auto* m = std::get_if<MapPtr>(&v.variant());
  return m ? m->get() : nullptr;
}

class Encoder {
 public:
  // When `inl` is true, the first line continues after "- ". For a map item at indent 2, the first
  // key sits on the dash line and later keys are padded to indent 2.
  Status value(const Value& v, int indent, bool inl) {
    const auto& var = v.variant();
    if (std::holds_alternative<MapPtr>(var)) return map(mapOf(v), indent, inl);
    if (const Seq* s = std::get_if<Seq>(&var)) {
      // An empty sequence in item position still needs a value on its line,
      // or the next item would be read as its content.
      if (s->items.empty() && inl) return line("[]");
      return seq(*s, indent, inl);
    }
    if (!inl) pad(indent);
    Result<std::string> text = std::holds_alternative<FlowSeq>(var)
                                   ? flowSeq(std::get<FlowSeq>(var))
                                   : scalarString(v, Where::Block);
    if (!text) return Fail(text.error());
    return line(*text);
  }

  std::string take() { return std::move(out_); }

 private:
  // A null or empty map is written as "{}" so its key or item still carries a value.
  Status map(const Map* m, int indent, bool inl) {
    if (m == nullptr || m->Len() == 0) {
      if (!inl) pad(indent);
      return line("{}");
    }
    for (std::size_t i = 0; i < m->Len(); ++i) {
      if (i > 0 || !inl) pad(indent);
      // Keys use the same block quoting as values, so a key such as "true" or "a: b" comes out
      // quoted.
      out_ += detail::QuoteScalar(m->KeyAt(i), Where::Block);
      out_ += ':';
      if (Status s = mapValue(m->ValueAt(i), indent); !s) return s;
    }
    return {};
  }

  // Called right after "key:". Scalars and flow sequences stay on that line after a space, while
  // non-empty containers start on the next line two spaces deeper. For example, "ports" holding
  // Seq{1, 2} at indent 0 gives "ports:", "  - 1", "  - 2".
  Status mapValue(const Value& v, int indent) {
    const auto& var = v.variant();
    if (const auto* f = std::get_if<FlowSeq>(&var)) {
      Result<std::string> text = flowSeq(*f);
      if (!text) return Fail(text.error());
      out_ += ' ';
      return line(*text);
    }
    if (const Seq* s = std::get_if<Seq>(&var)) {
      // Written inline, because a key with no content below it would read back as null.
      if (s->items.empty()) return line(" []");
      out_ += '\n';
      return seq(*s, indent + 2, false);
    }
    if (std::holds_alternative<MapPtr>(var)) {
      const Map* m = mapOf(v);
      if (m == nullptr || m->Len() == 0) return line(" {}");
      out_ += '\n';
      return map(m, indent + 2, false);
    }
    Result<std::string> text = scalarString(v, Where::Block);
    if (!text) return Fail(text.error());
    out_ += ' ';
    return line(*text);
  }

  // Every item except an inline first one starts at `indent`, and nested values are written at
  // indent + 2 after their "- ".
  Status seq(const Seq& s, int indent, bool inl) {
    for (std::size_t i = 0; i < s.items.size(); ++i) {
      if (i > 0 || !inl) pad(indent);
      const Value& item = s.items[i];
      if (const auto* c = std::get_if<Commented>(&item.variant())) {
        comment(c->comment, indent);
        pad(indent);
        out_ += "- ";
        // A Commented whose value pointer is null is written as a null item, "- null".
        if (Status st = value(c->value ? *c->value : Value(), indent + 2, true); !st) return st;
        continue;
      }
      out_ += "- ";
      if (Status st = value(item, indent + 2, true); !st) return st;
    }
    return {};
  }

  // Comment lines end at every line break a YAML reader knows (CR, NEL and
  // the Unicode separators too), so text in a comment can never start a line
  // of content; characters a reader refuses become U+FFFD.
  void comment(std::string_view text, int indent) {
    std::vector<std::string> lines = detail::CommentLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) pad(indent);
      out_ += "# ";
      out_ += lines[i];
      out_ += '\n';
    }
  }

  // Items use Flow quoting, so a string containing a comma or bracket cannot split or close the
  // list. Any nested container aborts the whole encode.
  Result<std::string> flowSeq(const FlowSeq& f) {
    std::string text = "[";
    for (std::size_t i = 0; i < f.items.size(); ++i) {
      const auto& var = f.items[i].variant();
      if (std::holds_alternative<MapPtr>(var) || std::holds_alternative<Seq>(var) ||
          std::holds_alternative<FlowSeq>(var)) {
        return Fail(
            Errorf("yamlx: FlowSeq only supports scalar items, got %s", typeName(f.items[i])));
      }
      Result<std::string> item = scalarString(f.items[i], Where::Flow);
      if (!item) return item;
      if (i > 0) text += ", ";
      text += *item;
    }
    return text + "]";
  }

  void pad(int indent) { out_.append(static_cast<std::size_t>(indent), ' '); }
  // Always succeeds; it returns Status only so that callers can return its result directly.
  Status line(std::string_view text) {
    out_ += text;
    out_ += '\n';
    return {};
  }

  // Holds the whole document; take() moves it out, leaving the encoder empty.
  std::string out_;
};

}  // namespace

// On failure the partially written text is discarded and only the error is returned.
Result<std::string> EncodeToString(const Value& value) {
  Encoder enc;
  if (Status s = enc.value(value, 0, false); !s) return Fail(s.error());
  return enc.take();
}

}  // namespace tev::yamlx
