// The ZIP reader: the entry choice, unpacking to the caller's path only,
// and the size limit held while unpacking, whatever the headers claim.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "core/components/components.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace tev::components {
namespace {

namespace fs = std::filesystem;
using test::Ok;
using test::ZipEntry;

bool isExe(const ZipEntryInfo& e) {
  std::string n = e.name;
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n.ends_with(".exe");
}

// The names of everything under `dir`, recursively.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ZipReaderTest : public ::testing::Test {
 protected:
  fs::path zipAt(const std::vector<ZipEntry>& entries) {
    fs::path p = dir_ / "in.zip";
    test::WriteZip(p, entries);
    return p;
  }
  test::TempDir dir_;
};

TEST_F(ZipReaderTest, FindsTheFirstMatchAndUnpacksIt) {
  std::string body(200000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  fs::path p = zipAt({{"README.txt", "read me"}, {"dir/Mihomo.EXE", body}, {"other.exe", "no"}});
  Result<ZipReader> zip = ZipReader::Open(p);
  ASSERT_TRUE(Ok(zip));
  ASSERT_EQ(zip->Entries().size(), 3u);
  std::optional<ZipEntryInfo> e = zip->Find(isExe);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "dir/Mihomo.EXE");
  EXPECT_EQ(e->size, body.size());
  fs::path dest = dir_ / "out" / "clash.new";
  fs::create_directories(dest.parent_path());
  ASSERT_TRUE(Ok(zip->Extract(e->index, dest, body.size(), 0755)));
  EXPECT_TRUE(test::ReadText(dest) == body);
#ifndef _WIN32
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms(0755));
#endif
  // The largest limit is no limit at all.
  ASSERT_TRUE(Ok(zip->Extract(e->index, dest, UINT64_MAX, 0644)));
  EXPECT_TRUE(test::ReadText(dest) == body);
  EXPECT_FALSE(zip->Find([](const ZipEntryInfo& i) { return i.name == "missing"; }));
}

// An entry named to climb out of the folder lands at the fixed name alone;
// so does one whose destination was a link to another file.
TEST_F(ZipReaderTest, WritesOnlyTheFixedDestination) {
  fs::path p = zipAt({{"../../evil.exe", "payload"}, {"/abs/evil.exe", "payload"}});
  Result<ZipReader> zip = ZipReader::Open(p);
  ASSERT_TRUE(Ok(zip));
  fs::path out = dir_ / "a" / "b";
  fs::create_directories(out);
  fs::path victim = dir_ / "victim";
  test::WriteText(victim, "keep");
#ifndef _WIN32
  fs::create_symlink(victim, out / "staged");
#endif
  for (const ZipEntryInfo& e : zip->Entries()) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(Ok(zip->Extract(e.index, out / "staged", 1024, 0644)));
    EXPECT_EQ(test::ReadText(out / "staged"), "payload");
    EXPECT_FALSE(fs::is_symlink(out / "staged"));
  }
  EXPECT_EQ(test::ReadText(victim), "keep");
  EXPECT_EQ(listing(dir_.path()),
            (std::vector<std::string>{"a", "a/b", "a/b/staged", "in.zip", "victim"}));
}

// The limit holds at the byte: exactly the limit passes, one more fails
// and leaves nothing behind; a header that understates the size changes
// nothing.
TEST_F(ZipReaderTest, SizeLimit) {
  const std::size_t limit = 100000;
  struct Case {
    std::string name;
    std::size_t size;
    std::optional<std::uint32_t> claimed;  // the size the headers are made to claim
    bool ok;
  };
  const Case cases[] = {
      {"at the limit", limit, std::nullopt, true},
      {"one over", limit + 1, std::nullopt, false},
      {"bomb, honest header", 8 * 1024 * 1024, std::nullopt, false},
      {"bomb, header claims 1000 bytes", 8 * 1024 * 1024, 1000, false},
      {"bomb, header claims the limit", 8 * 1024 * 1024, limit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = test::MakeZip({{"core.exe", std::string(c.size, '\0')}});
    if (c.claimed) test::ClaimUncompressedSize(bytes, *c.claimed);
    Result<ZipReader> zip = ZipReader::OpenBuffer(bytes);
    ASSERT_TRUE(Ok(zip));
    fs::path dest = dir_ / "staged";
    Status st = zip->Extract(0, dest, limit, 0644);
    if (c.ok) {
      ASSERT_TRUE(Ok(st));
      EXPECT_EQ(fs::file_size(dest), c.size);
    } else {
      EXPECT_FALSE(st);
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

TEST_F(ZipReaderTest, RefusesWhatIsNoArchive) {
  std::string good = test::MakeZip({{"core.exe", std::string(5000, 'a')}});
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"text", "not a zip at all"},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"no central directory", good.substr(0, good.size() - 22)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ZipReader::OpenBuffer(bytes));
    fs::path p = dir_ / "bad.zip";
    test::WriteText(p, bytes);
    EXPECT_FALSE(ZipReader::Open(p));
  }
  EXPECT_FALSE(ZipReader::Open(dir_ / "missing.zip"));
}

// Damaged data behind good headers fails while unpacking, nothing left.
TEST_F(ZipReaderTest, CorruptDataFailsTheUnpack) {
  std::string content(50000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 13);
  std::string bytes = test::MakeZip({{"core.exe", content}});
  // The deflated data sits between the 30-byte local header plus its name
  // and the central directory; flip a stretch in its middle.
  std::size_t start = 30 + 8, end = bytes.rfind("PK\x01\x02");
  for (std::size_t i = start + (end - start) / 3; i < start + 2 * (end - start) / 3; ++i) {
    bytes[i] = static_cast<char>(~bytes[i]);
  }
  Result<ZipReader> zip = ZipReader::OpenBuffer(bytes);
  ASSERT_TRUE(Ok(zip));
  fs::path dest = dir_ / "staged";
  EXPECT_FALSE(zip->Extract(0, dest, 1 << 20, 0644));
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace tev::components
