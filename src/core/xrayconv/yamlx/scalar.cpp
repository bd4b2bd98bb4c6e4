#include "core/xrayconv/yamlx/scalar.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/format.h"
#include "base/text.h"

namespace tev::yamlx::detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && isHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// inf, infinity (either with a sign) and nan, in any letter case.
bool isSpecialFloat(std::string_view s) {
  std::string l = ToLowerASCII(s);
  if (l == "nan") return true;
  if (!l.empty() && (l[0] == '+' || l[0] == '-')) l.erase(0, 1);
  return l == "inf" || l == "infinity";
}

// A hexadecimal float after its "0x": hex digits with an optional point and a
// binary exponent, which is required. True unless the value overflows.
bool readsAsHexFloat(std::string_view t) {
  std::size_t i = 0;
  bool sawDigits = false, sawDot = false, sawNonZero = false;
  long scale = 0;  // hex digits before the first significant one, as powers of 16
  for (; i < t.size() && (isHexDigit(t[i]) || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      if (sawDot) return false;
      sawDot = true;
      continue;
    }
    sawDigits = true;
    if (t[i] != '0') sawNonZero = true;
    if (sawNonZero && !sawDot) ++scale;
    if (!sawNonZero && sawDot) --scale;
  }
  if (!sawDigits || i >= t.size() || lower(t[i]) != 'p') return false;
  ++i;
  bool negExp = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negExp = t[i++] == '-';
  if (i >= t.size()) return false;
  long exp = 0;
  for (; i < t.size(); ++i) {
    if (!isDigit(t[i])) return false;
    if (exp < 100000) exp = exp * 10 + (t[i] - '0');
  }
  if (!sawNonZero) return true;
  double value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::hex);
  if (ec == std::errc::result_out_of_range) return scale * 4 + (negExp ? -exp : exp) <= 0;
  return ec == std::errc() && ptr == t.data() + t.size() && std::isfinite(value);
}

// Reads `s` the way a strict float parser does (decimal, or hexadecimal with a
// binary exponent, underscores between digits, inf and nan). True when it is a
// float that does not overflow; values too small for a double still count.
bool readsAsFloat(std::string_view s) {
  if (s.empty()) return false;
  if (isSpecialFloat(s)) return true;
  if (!underscoresOK(s)) return false;
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  std::string_view t = clean;
  if (t[0] == '+' || t[0] == '-') t.remove_prefix(1);
  if (t.size() > 2 && t[0] == '0' && lower(t[1]) == 'x') return readsAsHexFloat(t.substr(2));
  return ParseDecimalFloat(clean).has_value();
}

bool readsAsPrefixedInteger(std::string_view s) {
  if (s.size() <= 2 || s[0] != '0') return false;
  char base = lower(s[1]);
  bool (*digit)(char) = nullptr;
  if (base == 'x') digit = isHexDigit;
  if (base == 'o') digit = [](char c) { return c >= '0' && c <= '7'; };
  if (base == 'b') digit = [](char c) { return c == '0' || c == '1'; };
  if (digit == nullptr || !underscoresOK(s)) return false;
  bool sawDigit = false;
  for (std::size_t i = 2; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    if (!digit(s[i])) return false;
    sawDigit = true;
  }
  return sawDigit;
}

bool isSexagesimal(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = s.find(':', start);
    std::string_view part =
        s.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!isDigit(c)) return false;
    }
    ++parts;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts >= 2;
}

// Code points that a plain or single-quoted scalar cannot carry: C0 controls
// and DEL (also tab and line breaks), C1 controls (U+0085 reads as a line
// break, the others are refused by strict readers), the Unicode line and
// paragraph separators (line breaks to YAML 1.1 readers), the byte-order mark
// (dropped at the start of a document) and the non-characters U+FFFE/U+FFFF.
bool needsEscape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         cp == 0xFFFE || cp == 0xFFFF;
}

constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
// Inside "[...]" a plain scalar ends at a flow indicator; some readers also end
// it at "?" (and read ":?" as a key indicator), so that is quoted too.
constexpr std::string_view kFlowIndicators = ",[]{}?";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (i * 4)) & 0xF];
}

std::string doubleQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = DecodeRune(s, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (cp < 0x100 && needsEscape(cp)) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (needsEscape(cp)) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      AppendRune(out, cp);
    }
  }
  return out + "\"";
}

std::string singleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

bool LooksLikeNonString(std::string_view s) {
  static constexpr std::array<std::string_view, 15> kWords = {
      "true", "false", "yes", "no",   "on",    "off",   "y",   "n",
      "null", "~",     "nil", ".inf", "-.inf", "+.inf", ".nan"};
  std::string l = ToLowerASCII(s);
  for (auto w : kWords) {
    if (l == w) return true;
  }
  if (readsAsFloat(s)) return true;
  if (readsAsPrefixedInteger(s)) return true;
  if (isSexagesimal(s)) return true;
  // Go's YAML reader (the one the proxy core uses) drops every underscore of a
  // number-like scalar and accepts a sign before a base prefix, so "1_",
  // "1__0" and "+0x9" read as numbers there.
  std::string bare;
  for (char c : s) {
    if (c != '_') bare += c;
  }
  std::string_view unsigned_ = bare;
  if (!unsigned_.empty() && (unsigned_[0] == '+' || unsigned_[0] == '-'))
    unsigned_.remove_prefix(1);
  return !unsigned_.empty() && (readsAsFloat(bare) || readsAsPrefixedInteger(unsigned_));
}

bool NeedsEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = DecodeRune(s, i, cp);
    if (len == 0 || needsEscape(cp)) return true;
    i += len;
  }
  return false;
}

bool NeedsQuoting(std::string_view s, Where where) {
  if (s.empty()) return true;
  if (NeedsEscapes(s)) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  // The core's reader takes a plain "<<" for the merge key, and then wants a
  // map to merge: a node or group of that name would break the document.
  if (s == "<<") return true;
  // "..." at the start of a line ends the document (a top-level key or value).
  if (s.starts_with("...") && (s.size() == 3 || s[3] == ' ')) return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.back() == ':') {
    return true;
  }
  if (where == Where::Flow && s.find_first_of(kFlowIndicators) != std::string_view::npos) {
    return true;
  }
  return LooksLikeNonString(s);
}

std::string QuoteScalar(std::string_view s, Where where) {
  if (!NeedsQuoting(s, where)) return std::string(s);
  if (NeedsEscapes(s)) return doubleQuote(s);
  return singleQuote(s);
}

std::vector<std::string> CommentLines(std::string_view text) {
  std::vector<std::string> lines(1);
  auto endLine = [&] {
    std::string& l = lines.back();
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = DecodeRune(text, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    if (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++len;
    i += len;
    if (cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
      endLine();
      lines.emplace_back();
      continue;
    }
    AppendRune(lines.back(), cp != '\t' && needsEscape(cp) ? 0xFFFD : cp);
  }
  endLine();
  return lines;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return FormatShortestFloat(d, 6);
}

}  // namespace tev::yamlx::detail
