/*
 * Tests for reading a PE image's fixed file version: from a path with GetFileVersion, and from
 * bytes in memory with ReadImageFileVersion. Two fixture DLLs, one with a version resource and one
 * without, arrive as macro paths. Tests that need them skip when the macros are missing. The other
 * tests feed in non-images, every prefix of an image and images with single bytes damaged.
 */
#include "core/sys/file_version.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tev::sys {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::TempDir;
using test::WriteText;

#if defined(TEV_PE_VERSIONED) && defined(TEV_PE_UNVERSIONED)
// With both fixture paths defined, the check does nothing and the test runs.
#define TEV_NEED_PE_FIXTURES()
#else
#define TEV_NEED_PE_FIXTURES() \
  GTEST_SKIP() << "the PE fixtures need the MinGW-w64 cross compiler, which is not installed"
// Empty paths only let the tests compile, because GTEST_SKIP returns before either path is used.
#define TEV_PE_VERSIONED ""
#define TEV_PE_UNVERSIONED ""
#endif

TEST(GetFileVersion, ReadsTheFixedFileVersionOfADll) {
  TEV_NEED_PE_FIXTURES();
  // The four words of FILEVERSION are joined with dots in their stored order.
  auto v = GetFileVersion(TEV_PE_VERSIONED);
  ASSERT_TRUE(v) << v.error().Text();
  // FILEVERSION 0,14,513,65535: the words in order, not the product version.
  EXPECT_EQ(*v, "0.14.513.65535");
}

TEST(GetFileVersion, ADllWithoutAVersionResourceFails) {
  TEV_NEED_PE_FIXTURES();
  auto v = GetFileVersion(TEV_PE_UNVERSIONED);
  ASSERT_FALSE(v);
  // A valid image without a version resource gets its own error, ErrNoVersionResource.
  EXPECT_TRUE(IsError(v.error(), ErrNoVersionResource)) << v.error().Text();
}

// A text file, a bare "MZ", an MZ header whose offset at 0x3C points to zeroes where the PE
// signature should be, a folder and a missing file must all fail. None of them may be reported as
// ErrNoVersionResource.
TEST(GetFileVersion, FilesThatAreNoImagesFail) {
  TempDir dir;
  WriteText(dir / "text.dll", "just some text that is long enough to have an offset at 0x3c....");
  WriteText(dir / "mz-only.dll", "MZ");
  std::string fakePe(0x100, '\0');
  fakePe[0] = 'M';
  fakePe[1] = 'Z';
  fakePe[0x3C] = static_cast<char>(0x80);
  WriteText(dir / "no-pe-signature.dll", fakePe);
  fs::create_directories(dir / "folder.dll");
  for (const char* name :
       {"text.dll", "mz-only.dll", "no-pe-signature.dll", "folder.dll", "missing.dll"}) {
    auto v = GetFileVersion(dir / name);
    EXPECT_FALSE(v) << name;
    if (!v) {
      EXPECT_FALSE(IsError(v.error(), ErrNoVersionResource)) << name;
    }
  }
}

// Every prefix of a real image is either rejected or (once the version
// resource is complete) read correctly: no out-of-bounds read, no wrong
// answer from a half image.
TEST(ReadImageFileVersion, TruncatedImagesNeverGiveAWrongAnswer) {
  TEV_NEED_PE_FIXTURES();
  std::string image = ReadText(TEV_PE_VERSIONED);
  ASSERT_GT(image.size(), 4096u);
  std::size_t ok = 0;
  // Steps one byte at a time through the first 1024 bytes, then 97 bytes at a time, which keeps
  // the loop short on a large image. Any success must give the full, correct version.
  for (std::size_t len = 0; len <= image.size(); len += (len < 1024 ? 1 : 97)) {
    auto v = ReadImageFileVersion(std::string_view(image).substr(0, len));
    if (v) {
      EXPECT_EQ(*v, "0.14.513.65535") << len;
      ++ok;
    }
  }
  // At least one prefix must read correctly, so a reader that refuses everything cannot pass.
  EXPECT_GT(ok, 0u);
  EXPECT_EQ(ReadImageFileVersion(image).value_or(""), "0.14.513.65535");
}

// Damaged resource trees: offsets that point outside the file or loop back.
TEST(ReadImageFileVersion, CorruptedBytesAreRefusedOrReadSafely) {
  TEV_NEED_PE_FIXTURES();
  const std::string image = ReadText(TEV_PE_VERSIONED);
  std::size_t refused = 0;
  // Every 13th byte is set to 0x00, 0xFF and 0x80 in turn. A successful read is not checked here.
  // Each attempt must return, and at least one must be refused.
  for (std::size_t pos = 0; pos < image.size(); pos += 13) {
    for (unsigned char b : {0x00, 0xFF, 0x80}) {
      std::string damaged = image;
      damaged[pos] = static_cast<char>(b);
      auto v = ReadImageFileVersion(damaged);
      if (!v) ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace tev::sys
