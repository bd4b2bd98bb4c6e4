// Error values and Result<T>.
//
// No exception crosses a module boundary: an operation that can fail returns
// Result<T> (or Status for no value). An Error carries its full text, the
// errors it wraps, and an identity shared by its copies, so that a caller can
// recognise a sentinel error through any depth of wrapping:
//
//   inline const Error ErrNoActiveConfig{"no active config selected"};
//   Status s = Fail(Errorf("запуск: %w", ErrNoActiveConfig));
//   IsError(s.error(), ErrNoActiveConfig)  // true
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tev {

class Error {
 public:
  // A new, distinct error with the given text (two errors made from the same
  // text are different errors; copies of one error are the same error).
  explicit Error(std::string text);

  // An error whose text is `text` and which wraps `causes`.
  static Error Wrapping(std::string text, std::vector<Error> causes);

  const std::string& Text() const { return text_; }
  const std::vector<Error>& Causes() const { return causes_; }

  // True when this error or any error it wraps, at any depth, is `target`.
  bool Is(const Error& target) const;

 private:
  std::string text_;
  std::vector<Error> causes_;
  std::uint64_t id_;
};

// A value or the error that prevented it. [[nodiscard]]: a result dropped on
// the floor is an error nobody hears of, so the compiler refuses it; a caller
// that really has nothing to do with a failure says so with a (void) cast and
// a comment why. Everything of std::expected is there; a std::expected of the
// same types converts to it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

inline bool IsError(const Error& err, const Error& target) { return err.Is(target); }

// Joins several errors into one whose text is their texts joined by `sep`;
// each of them stays recognisable. An empty list gives no error.
Status JoinErrors(const std::vector<Error>& errs, std::string_view sep = "; ");

}  // namespace tev
