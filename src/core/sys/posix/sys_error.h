// The error of a failed POSIX call, for this folder's implementations:
// "<op>: <strerror text>".
#pragma once

#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/format.h"

namespace tev::sys::posix {

inline Error SysError(std::string_view op, int err) {
  return Errorf("%s: %s", op, std::system_category().message(err));
}

}  // namespace tev::sys::posix
