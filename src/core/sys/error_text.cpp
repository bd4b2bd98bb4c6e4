// The parts of the error texts that read the same on every platform; each
// platform's ErrorText is beside its other implementations.
#include "core/sys/error_text.h"

#include "base/format.h"

namespace tev::sys {

Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec) {
  return Errorf("%s %s: %s", op, path, ErrorText(ec));
}

}  // namespace tev::sys
