// Shared set-up of the runtime-asset tests: an application, data and legacy
// folder per test, fake cores built from the fake_core program, manifests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtimeassets/runtimeassets.h"
#include "support/test_support.h"

namespace tev::runtimeassets::test {

namespace fs = std::filesystem;

// A copy of the fake_core program at `path`, padded to the core's minimum
// size, ending in the trailer "\n#fake-core <words>\n" (see fake_core.cpp).
void WriteFakeCore(const fs::path& path, std::string_view words);
// A file of `size` bytes that starts with `magic` (sparse where possible).
void WriteSized(const fs::path& path, std::string_view magic, std::uint64_t size);
// The SHA-256 of a file, which must exist.
std::string Sha(const fs::path& path);

// A manifest entry describing the file at `path` as it is now.
SeedAssetMeta MetaFor(const fs::path& path, std::string_view name, std::string_view version);
void WriteManifest(const std::vector<SeedAssetMeta>& entries);

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path app() const { return root_ / "app"; }
  fs::path data() const { return root_ / "data"; }
  fs::path legacy() const { return root_ / "legacy"; }
  fs::path seedBin() const { return SeedCoreBinDir(); }
  fs::path bin() const { return CoreBinDir(); }
  fs::path core() const { return RuntimeCorePath(); }
  fs::path seedCore() const { return seedBin() / std::string(CoreFileName()); }

  // A seed core of this version and its manifest entry, plus the geodata
  // and Wintun seeds when asked for.
  void writeSeed(std::string_view version, bool withWintun = true, bool withData = true);

 private:
  tev::test::TempDir root_;
};

}  // namespace tev::runtimeassets::test
