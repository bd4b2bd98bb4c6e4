// Message formatting with the verbs of the program's message catalogue.
//
// The texts shown to users and written to logs are format strings in the
// classic "%v %s %d %q %t %w" style. Sprintf renders them the way those texts
// expect:
//   %v  a value in its plain form (bool: true/false, error: its text)
//   %s  text         %d  decimal integer      %q  double-quoted, escaped text
//   %t  true/false   %w  an error's text (Errorf keeps the error as a cause)
//   %c  a code point %x/%X hexadecimal        %f/%e/%g  floating point
//   %T  the kind of the argument              %%  a percent sign
// with the flags "-", "+", "0", " " and "#", width and precision (%02d, %.2f,
// %08x). A verb that does not fit its argument prints "%!d(string=abc)", a
// missing argument "%!d(MISSING)", and unused arguments are listed at the end
// as "%!(EXTRA int=1)", so that a faulty format is visible instead of silent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tev {

// One argument of Sprintf/Errorf. Holds a view of text arguments, so it must
// not outlive the call it is made for.
class FmtArg {
 public:
  FmtArg(std::nullptr_t) {}
  FmtArg(bool b) : value_(b) {}
  FmtArg(char c) : value_(std::int64_t{static_cast<unsigned char>(c)}) {}
  template <typename I>
  requires(std::is_integral_v<I>&& std::is_signed_v<I> && !std::is_same_v<I, char> &&
           !std::is_same_v<I, bool>) FmtArg(I i)
      : value_(static_cast<std::int64_t>(i)) {}
  template <typename U>
  requires(std::is_integral_v<U>&& std::is_unsigned_v<U> && !std::is_same_v<U, bool>) FmtArg(U u)
      : value_(static_cast<std::uint64_t>(u)) {}
  template <typename F>
  requires std::is_floating_point_v<F> FmtArg(F f) : value_(static_cast<double>(f)) {}
  FmtArg(const char* s) : value_(std::string_view(s ? s : "")) {}
  FmtArg(std::string_view s) : value_(s) {}
  FmtArg(const std::string& s) : value_(std::string_view(s)) {}
  FmtArg(const std::filesystem::path& p);
  FmtArg(const Error& e) : value_(&e) {}

  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                             std::string_view, std::string, const Error*>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

namespace detail {
struct Formatted {
  std::string text;
  std::vector<Error> wrapped;  // the errors consumed by %w, in order
};
Formatted Format(std::string_view format, const std::vector<FmtArg>& args);
}  // namespace detail

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return detail::Format(format, {FmtArg(args)...}).text;
}

// Formats an error text; every error consumed by %w becomes a cause of the
// result, so IsError still recognises it.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  detail::Formatted f = detail::Format(format, {FmtArg(args)...});
  return Error::Wrapping(std::move(f.text), std::move(f.wrapped));
}

// The shortest text that reads back as the same double, laid out like %g:
// exponent form ("1e+06", "1e-05") when the decimal exponent is below -4 or at
// least `expLimit`, plain digits otherwise. %v uses 21; 6 gives the classic
// %g layout. NaN and infinities print as "NaN", "+Inf" and "-Inf".
std::string FormatShortestFloat(double f, int expLimit = 21);

// Go's strconv.Quote: double quotes, with \a \b \f \n \r \t \v \\ \" escapes,
// \xNN for bytes that are not valid UTF-8, and \uNNNN / \UNNNNNNNN for code
// points that are not printable.
std::string QuoteString(std::string_view s);

}  // namespace tev
