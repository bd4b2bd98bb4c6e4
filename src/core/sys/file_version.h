// The file version recorded in the version resource of a Windows executable
// image (EXE or DLL), e.g. "0.14.1.0" for the Wintun driver DLL.
//
// The image is read by a portable parser of the PE format rather than by the
// Windows version API, so the same DLL gives the same answer on every build
// (the Linux build reads the same Wintun DLL it would ship). The parser only
// reads what it needs through bounds-checked offsets: the file is outside
// input and may be truncated or hostile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tev::sys {

// The image is a valid PE file without a version resource.
inline const Error ErrNoVersionResource{"no version resource"};

// "%d.%d.%d.%d" from the fixed file information of the image's version
// resource: the high and low words of dwFileVersionMS, then of
// dwFileVersionLS. Fails for a file that cannot be read, is not a PE image,
// or has no version resource.
Result<std::string> GetFileVersion(const std::filesystem::path& path);

// Reads `dst.size()` bytes at `offset`; false when they are not all there.
using ImageReader = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> dst)>;

// The same over an image held elsewhere (`size` bytes read through `read`).
Result<std::string> ReadImageFileVersion(const ImageReader& read, std::uint64_t size);
// The same over an image in memory.
Result<std::string> ReadImageFileVersion(std::string_view image);

}  // namespace tev::sys
