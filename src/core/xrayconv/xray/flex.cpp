/*
 * Decodes JSON values leniently into strings, integers, booleans, string lists, comma-joined port
 * lists and int32 ranges. Each public Decode function trims the raw text and maps empty or null to
 * a zero value. It handles bare text directly and builds a JDoc only when the value starts with a
 * quote, or a bracket for lists. The detail Node helpers do the same for a node of an already
 * parsed document. For numbers, booleans and ranges they decode the node's raw text, so quoted and
 * unquoted forms give the same result.
 */
#include "core/xrayconv/xray/flex.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/text.h"
#include "core/xrayconv/xray/flex_internal.h"

namespace tev::xray {

using detail::JDoc;
using detail::JKind;
using detail::NodeId;

namespace {

bool isNull(std::string_view t) { return t.empty() || t == "null"; }

// Strips every leading and trailing quote, not just one pair, so `""5""` becomes `5`; escapes are
// left untouched.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A base-10 integer with an optional sign and nothing else.
bool parseInt64(std::string_view s, std::int64_t& out) {
  // from_chars does not accept a leading plus, so it is removed here; the check then refuses
  // "+-5", which would otherwise parse as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole text must be consumed, so "12abc" fails, and an out-of-range value fails through the
  // error code.
  return ec == std::errc() && ptr == s.data() + s.size();
}

Result<std::int64_t> parseIntText(std::string_view text) {
  std::int64_t n = 0;
  // Empty text means 0, which also covers a quoted empty string once DecodeInt has stripped the
  // quotes.
  if (text.empty()) return n;
  if (parseInt64(text, n)) return n;
  // 2^63 is the first value that no longer fits after truncation.
  constexpr double kLimit = 9223372036854775808.0;
  // Fallback for text that ParseDecimalFloat accepts, truncated toward zero: "3.9" gives 3 and
  // "-2.5" gives -2. The bounds keep the cast inside int64.
  std::optional<double> f = ParseDecimalFloat(text);
  if (f && *f >= -kLimit && *f < kLimit) return static_cast<std::int64_t>(std::trunc(*f));
  return Fail(Errorf("cannot parse %q as an integer", text));
}

Result<bool> parseBoolText(std::string_view text) {
  // Matching is case-insensitive, so "OFF" gives false and "Yes" gives true; empty text is false,
  // and anything else, such as "2", is an error.
  std::string l = ToLowerASCII(text);
  if (l.empty() || l == "0" || l == "no" || l == "off" || l == "false") return false;
  if (l == "1" || l == "on" || l == "yes" || l == "true") return true;
  return Fail(Errorf("cannot parse %q as a boolean", text));
}

bool parseInt32(std::string_view s, std::int32_t& out) {
  std::int64_t n = 0;
  // Surrounding spaces are allowed, and values outside int32 fail instead of wrapping.
  if (!parseInt64(TrimSpace(s), n)) return false;
  if (n < std::numeric_limits<std::int32_t>::min() ||
      n > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(n);
  return true;
}

// Splits a range at a dash so that negative bounds survive: "a-b" -> (a, b),
// "10--5" -> (10, -5), "-5-10" -> (-5, 10). Anything else stays one piece.
std::vector<std::string_view> splitFromSecondDash(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Collects at most two dash-terminated pieces plus the remainder. Trace of "10--5": "10", "",
  // "5", three pieces with a non-empty first, so it splits at the first dash into ("10", "-5").
  while (pieces.size() < 2) {
    std::size_t dash = s.find('-', start);
    if (dash == std::string_view::npos) break;
    pieces.push_back(s.substr(start, dash - start));
    start = dash + 1;
  }
  pieces.push_back(s.substr(start));
  if (pieces.size() == 2) return pieces;
  if (pieces.size() == 3 && !pieces[0].empty()) {
    // "a-b-c" -> ("a", "b-c")
    std::size_t first = s.find('-');
    return {s.substr(0, first), s.substr(first + 1)};
  }
  if (pieces.size() == 3) {
    // "-b-c" -> ("-b", "c")
    std::size_t second = s.find('-', 1);
    // Trace of "-5-10": pieces "", "5", "10"; the second dash is at 2, giving ("-5", "10").
    return {s.substr(0, second), s.substr(second + 1)};
  }
  return {s};
}

Result<Int32Range> parseRangeText(std::string_view text) {
  Int32Range r;
  std::string_view t = TrimSpace(trimQuotes(text));
  // Empty or quoted-empty text gives an unset range rather than an error.
  if (t.empty()) return r;
  std::int32_t n = 0;
  // A lone number becomes a one-value range, so "7" gives 7 to 7.
  if (parseInt32(t, n)) return Int32Range{n, n, true};
  auto pieces = splitFromSecondDash(t);
  std::int32_t a = 0, b = 0;
  if (pieces.size() != 2 || !parseInt32(pieces[0], a) || !parseInt32(pieces[1], b)) {
    return Fail(Errorf("invalid range %q", t));
  }
  // Bounds are ordered, so "10-1" and "1-10" give the same set range.
  return Int32Range{std::min(a, b), std::max(a, b), true};
}

std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = s.find(',', start);
    std::string_view part =
        TrimSpace(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string Int32Range::String() const {
  if (!set) return "";
  // Output round-trips through parseRangeText; a negative lower bound prints as "-5-10".
  if (from == to) return std::to_string(from);
  return std::to_string(from) + "-" + std::to_string(to);
}

namespace detail {

std::string NodeString(const JDoc& doc, NodeId id) {
  const JNode& n = doc.Node(id);
  if (n.kind == JKind::String) return n.str;
  if (n.kind == JKind::Null) return "";
  // Numbers, booleans and other kinds fall back to their raw text with spaces and quotes trimmed,
  // so 8080 becomes "8080".
  return std::string(trimQuotes(TrimSpace(doc.Raw(id))));
}

Result<std::int64_t> NodeInt(const JDoc& doc, NodeId id) { return DecodeInt(doc.Raw(id)); }
Result<bool> NodeBool(const JDoc& doc, NodeId id) { return DecodeBool(doc.Raw(id)); }
Result<Int32Range> NodeRange(const JDoc& doc, NodeId id) { return DecodeInt32Range(doc.Raw(id)); }

// Array items are stringified and blanks dropped; any other node goes through splitCommas, so "a,
// b" gives two items.
std::vector<std::string> NodeStringList(const JDoc& doc, NodeId id) {
  const JNode& n = doc.Node(id);
  if (n.kind == JKind::Array) {
    std::vector<std::string> out;
    for (NodeId item : n.items) {
      std::string s = NodeString(doc, item);
      std::string_view t = TrimSpace(s);
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  return splitCommas(NodeString(doc, id));
}

std::string NodePortList(const JDoc& doc, NodeId id) {
  const JNode& n = doc.Node(id);
  // Array items are joined with commas, so [80, "443", ""] gives "80,443".
  if (n.kind == JKind::Array) {
    std::string out;
    for (NodeId item : n.items) {
      std::string s = NodeString(doc, item);
      std::string_view t = TrimSpace(s);
      if (t.empty()) continue;
      if (!out.empty()) out += ',';
      out += t;
    }
    return out;
  }
  return std::string(TrimSpace(NodeString(doc, id)));
}

}  // namespace detail

Result<std::string> DecodeString(std::string_view json) {
  std::string_view t = TrimSpace(json);
  if (isNull(t)) return std::string();
  // Only a leading quote needs JSON unescaping through the parser; other text is returned with
  // quotes trimmed.
  if (t.front() != '"') return std::string(trimQuotes(t));
  auto doc = JDoc::Parse(t);
  if (!doc) return Fail(doc.error());
  return detail::NodeString(*doc, doc->Root());
}

Result<std::int64_t> DecodeInt(std::string_view json) {
  std::string_view t = TrimSpace(json);
  if (isNull(t)) return 0;
  return parseIntText(trimQuotes(t));
}

Result<bool> DecodeBool(std::string_view json) {
  std::string_view t = TrimSpace(json);
  if (isNull(t)) return false;
  return parseBoolText(trimQuotes(t));
}

Result<std::vector<std::string>> DecodeStringList(std::string_view json) {
  std::string_view t = TrimSpace(json);
  if (isNull(t)) return std::vector<std::string>{};
  // Bare text is split on commas without parsing.
  if (t.front() != '[' && t.front() != '"') return splitCommas(trimQuotes(t));
  auto doc = JDoc::Parse(t);
  if (!doc) return Fail(doc.error());
  return detail::NodeStringList(*doc, doc->Root());
}

Result<std::string> DecodePortList(std::string_view json) {
  std::string_view t = TrimSpace(json);
  if (isNull(t)) return std::string();
  if (t.front() != '[' && t.front() != '"') return std::string(TrimSpace(trimQuotes(t)));
  auto doc = JDoc::Parse(t);
  if (!doc) return Fail(doc.error());
  return detail::NodePortList(*doc, doc->Root());
}

Result<Int32Range> DecodeInt32Range(std::string_view json) {
  std::string_view t = TrimSpace(json);
  if (isNull(t)) return Int32Range{};
  // parseRangeText strips quotes itself, so "\"1-5\"" decodes like 1-5.
  return parseRangeText(t);
}

}  // namespace tev::xray
