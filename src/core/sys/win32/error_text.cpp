#include "core/sys/error_text.h"

#include "base/text.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {

std::string ErrorText(const std::error_code& ec) {
  if (ec.category() == std::system_category()) {
    return win32::SystemErrorText(static_cast<DWORD>(ec.value()));
  }
  // The C runtime's errno texts; kept only if they are UTF-8.
  return ToValidUTF8(ec.message());
}

}  // namespace tev::sys
