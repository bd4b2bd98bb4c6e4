// A ZIP archive as a download brings it: whatever it holds, reading it
// ends, an entry lands at the fixed destination only, within the limit,
// and a failed unpack leaves nothing there.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "core/components/components.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 1 << 20;

// A folder of this run's own, removed when the run ends.
struct Scratch {
  fs::path dir =
      fs::temp_directory_path() / ("tevr-zip-fuzz-" + std::to_string(std::random_device{}()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& destination() {
  static const Scratch scratch;
  static const fs::path dest = scratch.dir / "staged";
  return dest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tev::Result<tev::components::ZipReader> zip = tev::components::ZipReader::OpenBuffer(bytes);
  if (!zip) return 0;
  const fs::path& dest = destination();
  int tried = 0;
  for (const tev::components::ZipEntryInfo& e : zip->Entries()) {
    if (++tried > 4) break;
    tev::Status st = zip->Extract(e.index, dest, kLimit, 0644);
    std::error_code ec;
    if (st) {
      FUZZ_CHECK(fs::file_size(dest, ec) <= kLimit && !ec);
    } else {
      FUZZ_CHECK(!fs::exists(dest, ec));
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dest.parent_path(), ec)) {
      (void)entry;
      ++files;
    }
    FUZZ_CHECK(files <= 1);
    fs::remove(dest, ec);
  }
  return 0;
}
