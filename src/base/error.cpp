/*
 * Gives every new Error a distinct id from an atomic counter, and answers Is by comparing ids
 * through the wrapped causes, depth first; JoinErrors wraps a whole list in one error.
 */
#include "base/error.h"

#include <atomic>

namespace tev {
namespace {

std::uint64_t nextErrorId() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Error::Error(std::string text) : text_(std::move(text)), id_(nextErrorId()) {}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  Error err(std::move(text));
  err.causes_ = std::move(causes);
  return err;
}

bool Error::Is(const Error& target) const {
  // Copies keep id_, so any copy matches; two errors built from equal text never do.
  if (id_ == target.id_) return true;
  for (const Error& cause : causes_) {
    if (cause.Is(target)) return true;
  }
  return false;
}

Status JoinErrors(const std::vector<Error>& errs, std::string_view sep) {
  if (errs.empty()) return {};
  std::string text = errs.front().Text();
  for (std::size_t i = 1; i < errs.size(); ++i) {
    text += sep;
    text += errs[i].Text();
  }
  return std::unexpected(Error::Wrapping(std::move(text), errs));
}

}  // namespace tev
