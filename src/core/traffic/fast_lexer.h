// The traffic module's fast JSON lexer for the controller's connection
// list; internal to the module (connections.cpp is its reader). A template
// over its handler so that the calls into the reader, a final class, are
// direct.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace tev::traffic::detail {

// How a run of FastLexer ended.
enum class Lexed { kDone, kStopped, kUnsure };

// A JSON lexer for the common case, many times faster than nlohmann's (which
// copies every byte twice): it hands the same events to the same handler,
// and gives up (kUnsure) on anything it does not read exactly as nlohmann
// does (any invalid input, a number beyond a double), so that nlohmann
// reads that answer and reports what is wrong with it. kStopped: the
// handler asked to stop.
template <typename Sax>
class FastLexer {
 public:
  FastLexer(std::string_view in, Sax& sax)
      : p_(in.data()), end_(in.data() + in.size()), sax_(sax) {}

  Lexed Run() {
    bool wantValue = true;
    for (;;) {
      skipSpace();
      if (wantValue) {
        if (p_ == end_) return Lexed::kUnsure;
        Step s = value();
        if (s != Step::kOk) return s == Step::kStop ? Lexed::kStopped : Lexed::kUnsure;
        wantValue = openedNonEmpty_;
        continue;
      }
      if (stack_.empty()) return p_ == end_ ? Lexed::kDone : Lexed::kUnsure;
      if (p_ == end_) return Lexed::kUnsure;
      char c = *p_++;
      bool inObject = stack_.back() == '{';
      if (c == ',') {
        if (inObject) {
          Step s = key();
          if (s != Step::kOk) return s == Step::kStop ? Lexed::kStopped : Lexed::kUnsure;
        }
        wantValue = true;
      } else if (c == (inObject ? '}' : ']')) {
        stack_.pop_back();
        if (!(inObject ? sax_.end_object() : sax_.end_array())) return Lexed::kStopped;
      } else {
        return Lexed::kUnsure;
      }
    }
  }

 private:
  enum class Step { kOk, kStop, kBail };

  static Step done(bool handlerGoesOn) { return handlerGoesOn ? Step::kOk : Step::kStop; }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // One value; a list or object opened is left open (openedNonEmpty_ tells
  // whether a value or, after a key, the first member's value comes next).
  Step value() {
    openedNonEmpty_ = false;
    switch (*p_) {
      case '{':
      case '[': return open(*p_);
      case '"':
        if (!text()) return Step::kBail;
        return done(sax_.string(buf_));
      case 't': return literal("true") ? done(sax_.boolean(true)) : Step::kBail;
      case 'f': return literal("false") ? done(sax_.boolean(false)) : Step::kBail;
      case 'n': return literal("null") ? done(sax_.null()) : Step::kBail;
      default: return number();
    }
  }

  Step open(char kind) {
    bool object = kind == '{';
    ++p_;
    if (!(object ? sax_.start_object(std::size_t(-1)) : sax_.start_array(std::size_t(-1)))) {
      return Step::kStop;
    }
    skipSpace();
    if (p_ != end_ && *p_ == (object ? '}' : ']')) {
      ++p_;
      return done(object ? sax_.end_object() : sax_.end_array());
    }
    stack_.push_back(kind);
    openedNonEmpty_ = true;
    return object ? key() : Step::kOk;
  }

  // A member's name and its colon.
  Step key() {
    skipSpace();
    if (p_ == end_ || *p_ != '"' || !text()) return Step::kBail;
    if (!sax_.key(buf_)) return Step::kStop;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return Step::kBail;
    ++p_;
    return Step::kOk;
  }

  // A run of decimal digits at p_, moved past; false when there is none.
  bool digits() {
    const char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  }

  // A number's text after its sign, moved past: the integer part (a lone
  // 0 or digits without a leading 0), then a fraction and an exponent, each
  // one run of digits; `integral` turns false with either.
  bool numberText(bool& integral) {
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integral = false;
    }
    return true;
  }

  Step number() {
    const char* start = p_;
    bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    bool integral = true;
    if (!numberText(integral)) return Step::kBail;
    if (integral) {
      // An integer beyond its type is read as a double, as nlohmann does.
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) return done(sax_.number_integer(v));
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) return done(sax_.number_unsigned(v));
      }
    }
    double d = 0;
    if (std::from_chars(start, p_, d).ec != std::errc() || !std::isfinite(d)) return Step::kBail;
    return done(sax_.number_float(d, noText_));
  }

  // The length of the UTF-8 sequence at p_, 0 when it is not one.
  std::size_t sequence() const {
    auto at = [&](std::size_t i) -> unsigned {
      return static_cast<std::size_t>(end_ - p_) > i ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    auto tail = [&](std::size_t i) { return (at(i) & 0xC0u) == 0x80u; };
    unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      return at(1) >= lo && at(1) <= hi && tail(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      return at(1) >= lo && at(1) <= hi && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
  }

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char h = *p_++;
      cp <<= 4;
      if (h >= '0' && h <= '9')
        cp |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        cp |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        cp |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  bool escape() {
    if (p_ == end_) return false;
    switch (char c = *p_++) {
      case '"':
      case '\\':
      case '/': buf_ += c; return true;
      case 'b': buf_ += '\b'; return true;
      case 'f': buf_ += '\f'; return true;
      case 'n': buf_ += '\n'; return true;
      case 'r': buf_ += '\r'; return true;
      case 't': buf_ += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendRune(buf_, static_cast<char32_t>(cp));
    return true;
  }

  // A string at p_ (its opening quote) into buf_.
  bool text() {
    ++p_;
    buf_.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      buf_.append(run, p_);
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        if (!escape()) return false;
        continue;
      }
      std::size_t n = sequence();
      if (n == 0) return false;
      buf_.append(p_, n);
      p_ += n;
    }
  }

  const char* p_;
  const char* end_;
  Sax& sax_;
  std::vector<char> stack_;  // '{' or '[' of each open value
  std::string buf_;
  const std::string noText_;
  bool openedNonEmpty_ = false;
};

}  // namespace tev::traffic::detail
