/*
 * Collects each object's bytes in pending_ while a JsonNesting tracks its depth, and hands the
 * object to the callback as soon as Step returns zero again.
 */
#include "core/net/json_stream.h"

#include "base/format.h"

namespace tev::net {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Status JSONObjectSplitter::Feed(std::string_view chunk,
                                const std::function<void(std::string_view)>& onObject) {
  for (char c : chunk) {
    if (nesting_.Depth() == 0) {
      if (isSpace(c)) continue;
      if (c != '{') {
        return Fail(
            Errorf("invalid character '%s' looking for beginning of value", std::string(1, c)));
      }
    }
    pending_ += c;
    // Checked after appending, so an object of exactly kMaxObject bytes passes and one byte more
    // fails.
    if (pending_.size() > kMaxObject) return Fail("stream object too large");
    if (nesting_.Step(c) == 0) {
      onObject(pending_);
      pending_.clear();
    }
  }
  return {};
}

}  // namespace tev::net
