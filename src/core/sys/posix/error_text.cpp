/*
 * Turns a system error code's message into valid UTF-8 text for error strings.
 */
#include "core/sys/error_text.h"

#include "base/text.h"

namespace tev::sys {

std::string ErrorText(const std::error_code& ec) { return ToValidUTF8(ec.message()); }

}  // namespace tev::sys
