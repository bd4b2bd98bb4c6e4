// The records kept on disk: the seed manifest the installer writes, the
// catalog built from it, and asset-state.json, which remembers what the
// runtime set was last synchronised with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "core/runtimeassets/assets.h"

namespace tev::runtimeassets {

// One entry of AppDir/seed/core/asset-manifest.json.
struct SeedAssetMeta {
  std::string name;
  std::string path;
  std::string source;
  std::string version;
  std::int64_t size = 0;  // bytes
  std::string sha256;     // 64 hexadecimal digits
  bool operator==(const SeedAssetMeta&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SeedAssetMeta, name, path, source, version, size,
                                                sha256)

struct SeedManifest {
  std::string generatedAt;
  std::vector<SeedAssetMeta> assets;
  bool operator==(const SeedManifest&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SeedManifest, generatedAt, assets)

// The manifest's entries by canonical file name (from `name`, else from
// `path`); entries that name no asset of ours are left out.
struct SeedCatalog {
  std::filesystem::path manifestPath;
  bool ok = false;
  std::string error;  // why it is not ok
  std::map<std::string, SeedAssetMeta> entries;
};

Result<SeedManifest> LoadSeedManifest();
SeedCatalog LoadSeedCatalog();

struct SeedCatalogStatus {
  bool manifestExists = false;
  bool catalogOK = false;
  std::string catalogError;
  std::vector<SeedAssetHealth> assets;  // in asset-table order, checked at the seed path
};
SeedCatalogStatus GetSeedCatalogStatus(const Context& ctx);

// --- asset-state.json --------------------------------------------------------

struct CopiedAsset {
  std::string sha256;  // lower-case hex of the file as copied
  std::string source;  // "seed"
  bool operator==(const CopiedAsset&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(CopiedAsset, sha256, source)

struct AssetState {
  // The manifest file's SHA-256 when the runtime set was last synchronised
  // with it.
  std::string seedManifestSha256;
  std::map<std::string, CopiedAsset> copiedAssets;  // by canonical file name
  bool operator==(const AssetState&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AssetState, seedManifestSha256, copiedAssets)

inline constexpr std::string_view kSourceSeed = "seed";

// A missing or unreadable file is an empty state.
AssetState LoadAssetState();
// Written atomically, indented by two spaces, mode 0644.
Status saveAssetState(const AssetState& state);

}  // namespace tev::runtimeassets
