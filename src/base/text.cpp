/*
 * Implements the text helpers around one UTF-8 decoder: ToValidUTF8 copies each run DecodeRune
 * accepts and turns each rejected byte into U+FFFD, and TrimSpace decodes from both ends and tests
 * each code point with IsSpaceRune. ParseDecimalFloat checks the grammar, hands the unsigned
 * digits to std::from_chars, and on an out-of-range result asks decimalScale whether it
 * underflowed.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tev {

std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // The lead byte sets the length: F0 and above give four bytes, E0..EF three, C2..DF two;
  // continuation bytes and C0 or C1, which could only start overlong forms, give 0.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
  // Keeps the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point each length may carry; E0 80 80 decodes to 0, below 0x800, so this
  // overlong form is rejected.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = DecodeRune(s, i, cp);
    if (len == 0) {
      // One replacement per rejected byte: E2 82 at the end of s gives two U+FFFD, the cut-short
      // lead and then the stray continuation byte.
      AppendRune(out, 0xFFFD);
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t len = DecodeRune(s, begin, cp);
    if (len == 0 || !IsSpaceRune(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // The step back stops at begin and after three continuation bytes at most, the longest a code
    // point has.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp;
    std::size_t len = DecodeRune(s, start, cp);
    // An invalid decode, or one that does not end exactly at end, counts as non-space and stops
    // the trim.
    if (len != end - start || !IsSpaceRune(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the first significant digit sits: above zero for values of 1 and
// more, zero or below for smaller ones. Tells overflow from underflow once a
// conversion is out of range.
long decimalScale(std::string_view s) {
  long scale = 0, exp = 0;
  bool sawNonZero = false, sawDot = false;
  std::size_t i = 0;
  // Integer digits count up from the first non-zero one, zeros right after the point count down:
  // "123.4" gives 3, "0.001" gives -2, "0.5" gives 0.
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      sawDot = true;
      continue;
    }
    if (s[i] != '0') sawNonZero = true;
    if (sawNonZero && !sawDot) ++scale;
    if (!sawNonZero && sawDot) --scale;
  }
  bool negative = false;
  if (i < s.size()) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  for (; i < s.size(); ++i) {
    // Growth stops once exp reaches 1000000, so an exponent with many digits cannot overflow long.
    if (exp < 1000000) exp = exp * 10 + (s[i] - '0');
  }
  // E.g. "5e-400" gives 1 - 400 = -399, an underflow; "1e400" gives 401, an overflow.
  return scale + (negative ? -exp : exp);
}

bool isDecimalFloatSyntax(std::string_view s) {
  std::size_t i = 0, digits = 0;
  auto skipDigits = [&] {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  digits += skipDigits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += skipDigits();
  }
  // The mantissa needs a digit on either side of the point: "." and "-" fail, ".5" and "5." pass.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skipDigits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> ParseDecimalFloat(std::string_view s) {
  if (!isDecimalFloatSyntax(s)) return std::nullopt;
  bool negative = s.front() == '-';
  // The sign comes off first because std::from_chars does not accept a leading '+', and is put
  // back on the result.
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Underflow reads as a zero with the input's sign, so "-1e-400" gives -0.0.
  if (ec == std::errc::result_out_of_range && decimalScale(s) <= 0) return negative ? -0.0 : 0.0;
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathToUtf8(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace tev
