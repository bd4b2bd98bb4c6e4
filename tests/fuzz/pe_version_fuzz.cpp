// Executable images from outside (a downloaded Wintun DLL, a core): the
// version-resource reader never reads out of bounds, and whatever it accepts
// is four 16-bit numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sys/file_version.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  tev::Result<std::string> v = tev::sys::ReadImageFileVersion(image);
  if (!v) return 0;
  int parts = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v->size(); ++i) {
    if (i < v->size() && (*v)[i] != '.') {
      FUZZ_CHECK((*v)[i] >= '0' && (*v)[i] <= '9');
      continue;
    }
    FUZZ_CHECK(i > start && i - start <= 5);
    FUZZ_CHECK(std::stoul(v->substr(start, i - start)) <= 0xffff);
    start = i + 1;
    ++parts;
  }
  FUZZ_CHECK(parts == 4);
  return 0;
}
