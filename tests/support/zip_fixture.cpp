/*
 * Builds ZIP archives in memory with libzip: entries are added to an archive opened on an empty
 * buffer source, and the finished bytes are read back from that source after closing. Failures are
 * reported through gtest expectations, and an unusable archive yields an empty string.
 * ClaimUncompressedSize edits the raw bytes afterwards, finding headers by their signatures.
 */
#include "support/zip_fixture.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

namespace tev::test {

namespace {

void putLE32(std::string& s, std::size_t at, std::uint32_t v) {
  // Writes `v` little-endian: 0x01020304 becomes the bytes 04 03 02 01 at at..at+3.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Every offset where the 4-byte signature `sig` starts.
std::vector<std::size_t> find(const std::string& s, std::string_view sig) {
  std::vector<std::size_t> out;
  // The search resumes one byte after each hit, so every occurrence is found.
  for (std::size_t at = s.find(sig); at != std::string::npos; at = s.find(sig, at + 1)) {
    out.push_back(at);
  }
  return out;
}

}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close would otherwise free the source, whose buffer is read after the close.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr) << zip_error_strerror(&err);
  if (!z) return {};
  for (const ZipEntry& e : entries) {
    // The entry's bytes are not copied here; libzip reads them when the archive is closed, so
    // `entries` must live until zip_close.
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0) << zip_strerror(z);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::string bytes;
  zip_stat_t st;
  // Only after zip_close does the source hold the complete archive, whose size st.size gives.
  if (zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0) {
    bytes.resize(st.size);
    zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::string bytes = MakeZip(entries);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

void ClaimUncompressedSize(std::string& archive, std::uint32_t size) {
  // The uncompressed size sits at offset 22 in a local file header and at offset 24 in a central
  // directory header.
  for (std::size_t at : find(archive, "PK\x03\x04")) putLE32(archive, at + 22, size);
  for (std::size_t at : find(archive, "PK\x01\x02")) putLE32(archive, at + 24, size);
}

}  // namespace tev::test
