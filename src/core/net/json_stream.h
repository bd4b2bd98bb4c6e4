// Splits a byte stream of JSON objects (the core's /logs and /traffic
// answers: one object after another, usually one per line) into whole
// objects as their bytes arrive, however the stream is cut into pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_nesting.h"

namespace tev::net {

class JSONObjectSplitter {
 public:
  // One object may not grow beyond this many bytes.
  static constexpr std::size_t kMaxObject = std::size_t{16} * 1024 * 1024;

  // Hands every object completed by `chunk` to `onObject`, in order. Fails
  // on bytes between objects that are not white space, or on an object
  // larger than kMaxObject; the splitter is unusable afterwards.
  Status Feed(std::string_view chunk, const std::function<void(std::string_view)>& onObject);

 private:
  std::string pending_;  // the bytes of the object being read
  JsonNesting nesting_;
};

}  // namespace tev::net
