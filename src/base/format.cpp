#include "base/format.h"

#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tev {

// Copies the path's UTF-8 form into an owned std::string, so this argument does not view a
// temporary.
FmtArg::FmtArg(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  value_ = std::string(u8.begin(), u8.end());
}

namespace {

// A width or precision of -1 means not given, which differs from an explicit 0: "%.f" sets
// precision 0.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// ---- UTF-8 -------------------------------------------------------------

std::size_t runeCount(std::string_view s) {
  // A zero length from DecodeRune advances one byte and counts as one code point, so invalid UTF-8
  // still terminates.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    std::size_t len = DecodeRune(s, i, cp);
    i += len ? len : 1;
  }
  return n;
}

// Close to Unicode's "graphic" set for the ranges that occur in practice:
// controls, separators other than the plain space, format characters, private
// use and non-characters are not printable.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  // (cp & 0xFFFE) == 0xFFFE rejects the last two code points of every plane, e.g. U+1FFFE and
  // U+1FFFF; everything from U+F0000 up is rejected.
  if ((cp >= 0xE0000 && cp <= 0xE007F) || (cp & 0xFFFE) == 0xFFFE || cp >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, std::uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes exactly `digits` nibbles, most significant first, dropping any higher ones:
  // appendHex(out, 0x1F, 4) appends "001f".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (i * 4)) & 0xF];
}

void appendQuotedRune(std::string& out, char32_t cp, char quote) {
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the quote passed in is escaped, so QuoteString leaves ' bare and %q on an integer leaves
  // " bare.
  if (cp == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (isPrintable(cp)) {
    AppendRune(out, cp);
  } else if (cp < 0x80) {
    out += "\\x";
    appendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    appendHex(out, cp, 4);
  } else {
    out += "\\U";
    appendHex(out, cp, 8);
  }
}

// ---- numbers -------------------------------------------------------------

std::string formatUnsigned(std::uint64_t v, int base, bool upper) {
  // 72 bytes hold the 64 binary digits of the largest uint64.
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, end);
  if (upper) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace

// Takes the shortest round-trip scientific form, reads its exponent, and re-renders in shortest
// fixed form only when the exponent lies in [-4, expLimit). For 1e6, expLimit 6 keeps "1e+06" and
// 21 gives "1000000"; 0.00001 has exponent -5 and stays "1e-05".
std::string FormatShortestFloat(double f, int expLimit) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, end);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= expLimit) return sci;
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fend);
}

namespace {

std::string formatFloat(double f, const Spec& spec) {
  // NaN and infinities ignore the verb and precision and print the way FormatShortestFloat spells
  // them.
  if (std::isnan(f) || std::isinf(f)) return FormatShortestFloat(f, 21);
  char buf[512];
  int prec = spec.precision;
  switch (spec.verb) {
    case 'f':
    case 'F': {
      auto [e, ec] =
          std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, prec < 0 ? 6 : prec);
      return std::string(buf, e);
    }
    case 'e':
    case 'E': {
      auto [e, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific,
                                   prec < 0 ? 6 : prec);
      std::string s(buf, e);
      if (spec.verb == 'E') {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return s;
    }
    case 'g':
    case 'G':
      // A precision counts significant digits, with 0 treated as 1: %.3g of 1234.5 gives
      // "1.23e+03". Without a precision %g falls back to the shortest form.
      if (prec >= 0) {
        auto [e, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::general,
                                     prec == 0 ? 1 : prec);
        return std::string(buf, e);
      }
      return FormatShortestFloat(f, 21);
    default:  // %v
      return FormatShortestFloat(f, 21);
  }
}

// ---- the formatter -------------------------------------------------------

class Formatter {
 public:
  // Keeps a reference to the caller's vector; the Formatter must not outlive the Format call that
  // owns it.
  explicit Formatter(const std::vector<FmtArg>& args) : args_(args) {}

  detail::Formatted Run(std::string_view format) {
    std::size_t i = 0;
    while (i < format.size()) {
      std::size_t pct = format.find('%', i);
      if (pct == std::string_view::npos) {
        out_.text.append(format.substr(i));
        break;
      }
      out_.text.append(format.substr(i, pct - i));
      // parseAndEmit returns the index just past the directive; a trailing "50%" ends here with
      // "%!(NOVERB)".
      i = parseAndEmit(format, pct + 1);
    }
    appendExtra();
    // out_ is moved out, so a Formatter produces its result once.
    return std::move(out_);
  }

 private:
  std::size_t parseAndEmit(std::string_view f, std::size_t i) {
    Spec spec;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-')
        spec.minus = true;
      else if (c == '+')
        spec.plus = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '#')
        spec.sharp = true;
      else
        break;
    }
    // Flags come first in any order; width follows, so "%-5d" reads minus, then width 5.
    i = parseNumber(f, i, spec.width);
    if (i < f.size() && f[i] == '.') {
      spec.precision = 0;
      i = parseNumber(f, i + 1, spec.precision);
      if (spec.precision < 0) spec.precision = 0;
    }
    if (i >= f.size()) {
      out_.text += "%!(NOVERB)";
      return i;
    }
    // A multi-byte verb is reported whole.
    char32_t cp;
    // A verb that starts a multi-byte sequence is copied whole. It still consumes an argument if
    // one remains (BADVERB); otherwise it reports NOVERB.
    std::size_t len = DecodeRune(f, i, cp);
    if (len == 0) len = 1;
    if (len > 1) {
      out_.text += "%!";
      out_.text.append(f.substr(i, len));
      out_.text += next() ? "(BADVERB)" : "(NOVERB)";
      return i + len;
    }
    spec.verb = f[i];
    // %% takes no argument, and any flags or width before it are dropped: "%5%" prints "%".
    if (spec.verb == '%') {
      out_.text += '%';
      return i + 1;
    }
    // Arguments are taken strictly in order, one per verb.
    const FmtArg* arg = next();
    if (!arg) {
      out_.text += "%!";
      out_.text += spec.verb;
      out_.text += "(MISSING)";
    } else {
      pad(render(*arg, spec), spec);
    }
    return i + 1;
  }

  // Stops taking digits once the value reaches 1000000, which keeps it well inside int. When no
  // digit follows, `out` is left untouched, so an absent width stays -1.
  static std::size_t parseNumber(std::string_view f, std::size_t i, int& out) {
    std::size_t start = i;
    int v = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9' && v < 1000000) v = v * 10 + (f[i++] - '0');
    if (i > start) out = v;
    return i;
  }

  // used_ also tells appendExtra where the unused arguments start.
  const FmtArg* next() { return used_ < args_.size() ? &args_[used_++] : nullptr; }

  void pad(const std::string& s, const Spec& spec) {
    // Width counts code points, not bytes: "é" under %3s gets two spaces.
    std::size_t n = runeCount(s);
    if (spec.width < 0 || n >= static_cast<std::size_t>(spec.width)) {
      out_.text += s;
      return;
    }
    std::size_t fill = static_cast<std::size_t>(spec.width) - n;
    // Minus wins over zero: the text is left-justified with spaces.
    if (spec.minus) {
      out_.text += s;
      out_.text.append(fill, ' ');
    } else if (spec.zero && isNumericVerb(spec.verb)) {
      // Zeros go after a sign or a 0x prefix.
      std::size_t lead = 0;
      // A sign and then a 0x/0X prefix stay in front of the zeros. %#08x of 255: "0xff", lead 2,
      // giving "0x0000ff". %05d of -42 gives "-0042".
      if (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) lead = 1;
      if (s.size() >= lead + 2 && s[lead] == '0' && (s[lead + 1] == 'x' || s[lead + 1] == 'X'))
        lead += 2;
      out_.text.append(s, 0, lead);
      out_.text.append(fill, '0');
      out_.text.append(s, lead);
    } else {
      // Non-numeric verbs with the 0 flag still fill on the left with zeros: %05s of "ab" gives
      // "000ab".
      out_.text.append(fill, spec.zero && !spec.minus ? '0' : ' ');
      out_.text += s;
    }
  }

  static bool isNumericVerb(char v) {
    return v == 'd' || v == 'x' || v == 'X' || v == 'f' || v == 'F' || v == 'e' || v == 'E' ||
           v == 'g' || v == 'G' || v == 'v' || v == 'o' || v == 'b';
  }

  // The cases follow the order of the alternatives in FmtArg::Value; reordering that variant
  // changes these names.
  static const char* typeName(const FmtArg::Value& v) {
    switch (v.index()) {
      case 0: return "<nil>";
      case 1: return "bool";
      case 2: return "int";
      case 3: return "uint";
      case 4: return "float64";
      case 5:
      case 6: return "string";
      default: return "error";
    }
  }

  // Only valid for the string_view, string and Error* alternatives; any other makes std::get
  // throw.
  static std::string_view textOf(const FmtArg::Value& v) {
    if (auto* sv = std::get_if<std::string_view>(&v)) return *sv;
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return std::get<const Error*>(v)->Text();
  }

  // Flag-free text used inside error markers and the EXTRA listing.
  static std::string plain(const FmtArg::Value& v) {
    switch (v.index()) {
      case 0: return "<nil>";
      case 1: return std::get<bool>(v) ? "true" : "false";
      case 2: return std::to_string(std::get<std::int64_t>(v));
      case 3: return std::to_string(std::get<std::uint64_t>(v));
      case 4: return FormatShortestFloat(std::get<double>(v), 21);
      default: return std::string(textOf(v));
    }
  }

  // %t on 5 gives "%!t(int=5)"; a null argument gives "%!d(<nil>)" with no kind.
  std::string bad(const FmtArg::Value& v, char verb) {
    std::string s = "%!";
    s += verb;
    s += '(';
    if (v.index() == 0) {
      s += "<nil>";
    } else {
      s += typeName(v);
      s += '=';
      s += plain(v);
    }
    s += ')';
    return s;
  }

  // A minus sign wins over '+', which wins over ' ': %+d of 3 gives "+3", "% d" of 3 gives " 3".
  std::string withSign(std::string digits, bool negative, const Spec& spec) {
    if (negative) return "-" + digits;
    if (spec.plus) return "+" + digits;
    if (spec.space) return " " + digits;
    return digits;
  }

  std::string renderInteger(const FmtArg::Value& v, const Spec& spec) {
    bool negative = false;
    std::uint64_t mag;
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      negative = *i < 0;
      // Negating in unsigned arithmetic gives INT64_MIN the magnitude 9223372036854775808 without
      // signed overflow.
      mag = negative ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i);
    } else {
      mag = std::get<std::uint64_t>(v);
    }
    switch (spec.verb) {
      case 'c': {
        std::string s;
        // A negative value or one beyond U+10FFFF prints as U+FFFD.
        AppendRune(s, negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag));
        return s;
      }
      case 'q': {
        std::string s = "'";
        char32_t cp = negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag);
        appendQuotedRune(s, cp, '\'');
        return s + "'";
      }
      case 'x':
      case 'X': {
        std::string digits = formatUnsigned(mag, 16, spec.verb == 'X');
        // Precision is a minimum digit count, applied before the prefix and sign: %.4x of 255
        // gives "00ff", and with # it gives "0x00ff".
        if (spec.precision > 0 && digits.size() < static_cast<std::size_t>(spec.precision))
          digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
        if (spec.sharp) digits.insert(0, spec.verb == 'X' ? "0X" : "0x");
        return withSign(digits, negative, spec);
      }
      // %o and %b ignore precision and #.
      case 'o': return withSign(formatUnsigned(mag, 8, false), negative, spec);
      case 'b': return withSign(formatUnsigned(mag, 2, false), negative, spec);
      case 'd':
      case 'v': {
        std::string digits = formatUnsigned(mag, 10, false);
        if (spec.precision > 0 && digits.size() < static_cast<std::size_t>(spec.precision))
          digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
        return withSign(digits, negative, spec);
      }
      default: return bad(v, spec.verb);
    }
  }

  std::string renderText(const FmtArg::Value& v, std::string_view s, const Spec& spec) {
    switch (spec.verb) {
      case 'v':
      case 's': {
        if (spec.precision < 0) return std::string(s);
        // Precision cuts the text to that many code points.
        std::size_t i = 0;
        for (int n = 0; n < spec.precision && i < s.size(); ++n) {
          char32_t cp;
          std::size_t len = DecodeRune(s, i, cp);
          i += len ? len : 1;
        }
        return std::string(s.substr(0, i));
      }
      case 'q': return QuoteString(s);
      case 'x':
      case 'X': {
        std::string out;
        // Each byte becomes two hex digits; formatUnsigned yields one digit below 16, so a '0' is
        // put in front: "\n" gives "0a".
        for (unsigned char c : s)
          out += formatUnsigned(c, 16, spec.verb == 'X').insert(0, c < 16 ? "0" : "");
        return out;
      }
      default: return bad(v, spec.verb);
    }
  }

  std::string render(const FmtArg& arg, const Spec& spec) {
    const FmtArg::Value& v = arg.value();
    // %T is answered before any kind check, for every argument kind.
    if (spec.verb == 'T') return typeName(v);
    if (auto* e = std::get_if<const Error*>(&v)) {
      // A copy of the error goes to wrapped, so Errorf can attach it as a cause; its text then
      // renders like %v.
      if (spec.verb == 'w') out_.wrapped.push_back(**e);
      if (spec.verb == 'w' || spec.verb == 'v' || spec.verb == 's') return (*e)->Text();
      if (spec.verb == 'q') return QuoteString((*e)->Text());
      return bad(v, spec.verb);
    }
    // %w on anything but an error gives a marker such as "%!w(int=1)" and wraps nothing.
    if (spec.verb == 'w') return bad(v, spec.verb);
    switch (v.index()) {
      case 0: return spec.verb == 'v' ? "<nil>" : bad(v, spec.verb);
      case 1:
        if (spec.verb == 't' || spec.verb == 'v') return std::get<bool>(v) ? "true" : "false";
        return bad(v, spec.verb);
      case 2:
      case 3: return renderInteger(v, spec);
      case 4: {
        static constexpr std::string_view kFloatVerbs = "vfFeEgG";
        if (kFloatVerbs.find(spec.verb) == std::string_view::npos) return bad(v, spec.verb);
        double f = std::get<double>(v);
        // formatFloat gets the magnitude and the sign is added here, so + and space apply like
        // they do for integers. signbit makes -0.0 print "-0"; NaN never gets a minus sign.
        return withSign(formatFloat(std::fabs(f), spec), std::signbit(f) && !std::isnan(f), spec);
      }
      default: return renderText(v, textOf(v), spec);
    }
  }

  // Sprintf("%d", 1, "x") ends with "%!(EXTRA string=x)".
  void appendExtra() {
    if (used_ >= args_.size()) return;
    out_.text += "%!(EXTRA ";
    for (std::size_t k = used_; k < args_.size(); ++k) {
      if (k > used_) out_.text += ", ";
      const auto& v = args_[k].value();
      out_.text += typeName(v);
      out_.text += '=';
      out_.text += plain(v);
    }
    out_.text += ')';
  }

  const std::vector<FmtArg>& args_;
  std::size_t used_ = 0;
  detail::Formatted out_;
};

}  // namespace

// Walks the input by code point. A byte that DecodeRune rejects is written as \x plus its value
// and skipped alone, so "a\xff" quotes as "a\xff".
std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = DecodeRune(s, i, cp);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    appendQuotedRune(out, cp, '"');
    i += len;
  }
  return out + "\"";
}

// The args vector must stay alive until this returns, since FmtArg views text.
detail::Formatted detail::Format(std::string_view format, const std::vector<FmtArg>& args) {
  return Formatter(args).Run(format);
}

}  // namespace tev
