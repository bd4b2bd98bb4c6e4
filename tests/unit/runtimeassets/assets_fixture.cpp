/*
 * These helpers build the files that runtime-asset tests place on disk: fake cores, sized files,
 * digests and seed manifest entries. The AssetsTest fixture points the directories at its own
 * temporary root and resets the reconcile flag and step hook around each test.
 */
#include "assets_fixture.h"

#include "core/utils/paths.h"

namespace tev::runtimeassets::test {

using tev::test::ReadText;
using tev::test::WriteText;

void WriteFakeCore(const fs::path& path, std::string_view words) {
  std::string program = ReadText(TEV_FAKE_CORE);
  ASSERT_FALSE(program.empty());
  // A program shorter than kCoreMinSize is padded with zeros to 1024 bytes past that minimum. The
  // padding comes before the trailer, so the trailer still ends the file.
  if (program.size() < kCoreMinSize) program.resize(kCoreMinSize + 1024, '\0');
  program += "\n#fake-core ";
  program += words;
  program += "\n";
  fs::create_directories(path.parent_path());
  WriteText(path, program);
  // Mode 0755 makes the copy executable.
  fs::permissions(path, fs::perms(0755));
}

void WriteSized(const fs::path& path, std::string_view magic, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  WriteText(path, std::string(magic));
  // The magic bytes stay at the start, and resize_file fills the rest with zeros; wintun.dll below
  // is 40 KiB.
  fs::resize_file(path, size);
}

std::string Sha(const fs::path& path) {
  auto h = FileSHA256(path);
  EXPECT_TRUE(h) << path;
  return h.value_or("");
}

// The entry's path is always core/bin/<name>, whatever `path` is. Size and digest are read now, so
// rewriting the file later makes the entry stale.
SeedAssetMeta MetaFor(const fs::path& path, std::string_view name, std::string_view version) {
  SeedAssetMeta m;
  m.name = name;
  m.path = "core/bin/" + std::string(name);
  m.source = "test";
  m.version = version;
  m.size = static_cast<std::int64_t>(fs::file_size(path));
  m.sha256 = Sha(path);
  return m;
}

void WriteManifest(const std::vector<SeedAssetMeta>& entries) {
  SeedManifest m{"2025-01-01T00:00:00Z", entries};
  WriteText(SeedManifestPath(), nlohmann::json(m).dump(2));
}

void AssetsTest::SetUp() {
  SetDirs(Dirs{app(), data(), legacy(), false});
  CreateDataSkeleton(data());
  // The stock reconcile flag is reset on both sides of a test, so one test's reconcile cannot
  // affect the next.
  detail::ResetStockReconcileFlagForTests();
}

void AssetsTest::TearDown() {
  detail::ResetStockReconcileFlagForTests();
  detail::SetStockStepHookForTests({});
}

void AssetsTest::writeSeed(std::string_view version, bool withWintun, bool withData) {
  WriteFakeCore(seedCore(), "version=" + std::string(version));
  std::vector<SeedAssetMeta> entries{MetaFor(seedCore(), CoreFileName(), version)};
  if (withWintun) {
    WriteSized(seedBin() / "wintun.dll", "MZ", 40 * 1024);
    entries.push_back(MetaFor(seedBin() / "wintun.dll", "wintun.dll", "0.14.1"));
  }
  if (withData) {
    // The four geodata seeds carry an empty version.
    for (const char* f : {"geoip.metadb", "geosite.dat", "country.mmdb", "asn.dat"}) {
      WriteText(seedBin() / f, std::string("seed data of ") + f);
      entries.push_back(MetaFor(seedBin() / f, f, ""));
    }
  }
  WriteManifest(entries);
}

}  // namespace tev::runtimeassets::test
