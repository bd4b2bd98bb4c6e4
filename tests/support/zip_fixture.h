// ZIP archives made in a test: entries of given names and contents, and
// the sizes their headers claim rewritten afterwards to lie.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tev::test {

struct ZipEntry {
  std::string name;
  std::string content;
};

// The archive's bytes; entries deflated. Fails the running test on error.
std::string MakeZip(const std::vector<ZipEntry>& entries);
// MakeZip written to `path`.
void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);
// Sets the uncompressed size that the local and central headers of every
// entry claim to `size`; the data is left as it is.
void ClaimUncompressedSize(std::string& archive, std::uint32_t size);

}  // namespace tev::test
