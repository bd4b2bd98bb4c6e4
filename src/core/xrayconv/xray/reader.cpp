// The entry points: unwrapping, comment removal and the accepted input shapes.
#include <optional>

#include <sodium.h>

#include "base/format.h"
#include "base/text.h"
#include "core/xrayconv/xray/decode_internal.h"
#include "core/xrayconv/xray/xray.h"

namespace tev::xray {

using detail::JDoc;
using detail::JKind;
using detail::NodeId;

namespace {

bool startsObjectOrArray(std::string_view t) {
  return !t.empty() && (t.front() == '[' || t.front() == '{');
}

// Subscription services often serve the JSON base64-encoded, wrapped over
// lines, in either alphabet, with or without padding.
// Notepad and PowerShell start a UTF-8 file with a byte-order mark; it is
// no part of the JSON.
std::string_view skipBOM(std::string_view s) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (s.starts_with(kBOM)) s.remove_prefix(kBOM.size());
  return s;
}

std::string unwrapBase64(std::string_view input) {
  std::string_view trimmed = TrimSpace(input);
  if (trimmed.empty() || startsObjectOrArray(trimmed)) return std::string(input);
  std::string compact;
  compact.reserve(input.size());
  for (char c : input) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact += c;
  }
  static constexpr int kVariants[] = {
      sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
      sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING};
  std::string decoded(compact.size() / 4 * 3 + 3, '\0');
  for (int variant : kVariants) {
    std::size_t len = 0;
    int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                               compact.data(), compact.size(), nullptr, &len, nullptr, variant);
    if (rc != 0) continue;
    std::string_view result = skipBOM(std::string_view(decoded.data(), len));
    if (startsObjectOrArray(TrimSpace(result))) return std::string(result);
  }
  return std::string(input);
}

// The same string tracking as the comment pass: outside strings, a comma
// followed only by white space and then } or ] is dropped.
// Copies the JSON string literal that starts at in[i] (a '"') to `out`,
// escapes included, and returns the index of its closing quote (the last
// index when it is unterminated). Comment and comma rules never apply inside.
std::size_t copyStringLiteral(std::string_view in, std::size_t i, std::string& out) {
  out += in[i];
  for (++i; i < in.size(); ++i) {
    out += in[i];
    if (in[i] == '\\' && i + 1 < in.size()) {
      out += in[++i];
    } else if (in[i] == '"') {
      return i;
    }
  }
  return in.size() - 1;
}

std::string stripTrailingCommas(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') {
      i = copyStringLiteral(in, i, out);
      continue;
    }
    if (c == ',') {
      std::size_t j = i + 1;
      while (j < in.size() && (in[j] == ' ' || in[j] == '\t' || in[j] == '\r' || in[j] == '\n'))
        ++j;
      if (j < in.size() && (in[j] == '}' || in[j] == ']')) continue;
    }
    out += c;
  }
  return out;
}

// "expected a JSON object, got ..." shows at most 40 bytes of the value on
// one line. The cut moves back to a character boundary, and bytes that are
// not UTF-8 become U+FFFD, so that the message can travel as JSON.
std::string preview(std::string_view text) {
  std::string p(text);
  for (char& c : p) {
    if (c == '\n') c = ' ';
  }
  if (p.size() <= 40) return ToValidUTF8(p);
  std::size_t cut = 40;
  while (cut > 0 && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
  return ToValidUTF8(p.substr(0, cut)) + "...";
}

Result<Config> decodeConfigObject(const JDoc& doc, NodeId id) {
  Result<Config> c = detail::DecodeNode<Config>(doc, id);
  if (!c) return c;
  if (c->outbound) {
    c->outbounds.push_back(std::move(c->outbound));
    c->outbound.reset();
  }
  if (!c->outbounds.empty() || !detail::HasKey(doc, id, "protocol")) return c;
  // A bare outbound object stands for a configuration with that one outbound.
  Result<Outbound> o = detail::DecodeNode<Outbound>(doc, id);
  if (!o) return Fail(o.error());
  Config single;
  single.outbounds.emplace_back(std::move(*o));
  return single;
}

// The item rule for a value already parsed (an element of a top-level array).
Result<std::optional<Config>> parseConfigNode(const JDoc& doc, NodeId id) {
  const detail::JNode& n = doc.Node(id);
  if (n.kind == JKind::Null) return std::optional<Config>();
  if (n.kind != JKind::Object) {
    return Fail(Errorf("expected a JSON object, got %s", preview(doc.Raw(id))));
  }
  Result<Config> c = decodeConfigObject(doc, id);
  if (!c) return Fail(c.error());
  return std::optional<Config>(std::move(*c));
}

// The item rule for text.
Result<std::optional<Config>> parseConfigItem(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || t == "null") return std::optional<Config>();
  if (t.front() != '{') return Fail(Errorf("expected a JSON object, got %s", preview(t)));
  Result<JDoc> doc = JDoc::Parse(t);
  if (!doc) return Fail(doc.error());
  return parseConfigNode(*doc, doc->Root());
}

}  // namespace

std::string StripJSONC(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') {
      i = copyStringLiteral(in, i, out);
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      std::size_t nl = in.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      i = nl - 1;  // the line feed itself is copied next
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      std::size_t close = in.find("*/", i + 2);
      if (close == std::string_view::npos) break;  // unterminated: the rest goes
      for (std::size_t k = i + 2; k < close; ++k) {
        if (in[k] == '\n') out += '\n';
      }
      i = close + 1;
    } else {
      out += c;
    }
  }
  return stripTrailingCommas(out);
}

Result<std::vector<Config>> ParseConfigs(std::string_view input) {
  std::string text = StripJSONC(unwrapBase64(skipBOM(input)));
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Fail(Error("input is empty"));
  std::vector<Config> out;
  if (t.front() == '[') {
    Result<JDoc> doc = JDoc::Parse(t);
    if (!doc) return Fail(Errorf("parsing the top-level JSON array: %w", doc.error()));
    const auto& items = doc->Node(doc->Root()).items;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto item = parseConfigNode(*doc, items[i]);
      if (!item) return Fail(Errorf("entry %d: %w", i, item.error()));
      if (std::optional<Config>& c = *item; c.has_value()) out.push_back(std::move(*c));
    }
    return out;
  }
  auto item = parseConfigItem(t);
  if (!item) return Fail(item.error());
  if (std::optional<Config>& c = *item; c.has_value()) out.push_back(std::move(*c));
  return out;
}

}  // namespace tev::xray
