/*
 * Reads the installer's seed manifest and the asset-state record from JSON files, and writes the
 * state back. LoadSeedCatalog turns LoadSeedManifest's result into a map keyed by canonical asset
 * name, or records the failure text when loading fails. GetSeedCatalogStatus combines that catalog
 * with a health check of each required asset in the seed folder.
 */
#include "core/runtimeassets/store.h"

#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/runtimeassets/internal.h"
#include "core/utils/files.h"

namespace tev::runtimeassets {
namespace fs = std::filesystem;

Result<SeedManifest> LoadSeedManifest() {
  fs::path path = SeedManifestPath();
  auto text = ReadFile(path);
  if (!text) return Fail(Errorf("seed manifest недоступен: %w", text.error()));
  try {
    // Malformed JSON and fields of the wrong type both throw nlohmann::json exceptions, so both
    // become this same failure; fields absent from the text keep their defaults.
    return nlohmann::json::parse(*text).get<SeedManifest>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("seed manifest повреждён: %s", e.what()));
  }
}

SeedCatalog LoadSeedCatalog() {
  SeedCatalog cat;
  cat.manifestPath = SeedManifestPath();
  auto manifest = LoadSeedManifest();
  if (!manifest) {
    cat.error = manifest.error().Text();
    return cat;
  }
  for (const SeedAssetMeta& meta : manifest->assets) {
    auto name = canonicalAssetName(!meta.name.empty() ? meta.name : meta.path);
    // Entries whose name has no canonical form are dropped, and a later entry with the same
    // canonical name replaces an earlier one.
    if (name) cat.entries[*name] = meta;
  }
  cat.ok = true;
  return cat;
}

SeedCatalogStatus GetSeedCatalogStatus(const Context& ctx) {
  SeedCatalogStatus out;
  std::error_code ec;
  out.manifestExists = fs::is_regular_file(SeedManifestPath(), ec);
  // A missing or broken manifest leaves catalogOK false and carries its error text, even when
  // manifestExists is true.
  SeedCatalog cat = LoadSeedCatalog();
  out.catalogOK = cat.ok;
  out.catalogError = cat.error;
  fs::path dir = SeedCoreBinDir();
  for (const RequiredAssetDef& def : RequiredAssets()) {
    AssetHealth h = CheckAssetAt(ctx, def, dir / PathFromUtf8(def.file));
    out.assets.push_back(SeedAssetHealth{std::string(def.key), std::string(def.file),
                                         std::string(def.label), h.path, h.ready, h.error,
                                         h.sha256});
  }
  return out;
}

AssetState LoadAssetState() {
  auto text = ReadFile(AssetStatePath());
  if (!text) return {};
  try {
    return nlohmann::json::parse(*text).get<AssetState>();
  } catch (const nlohmann::json::exception&) {
    // A corrupt file counts as empty, just as a missing one does.
    return {};
  }
}

Status saveAssetState(const AssetState& state) {
  return WriteFileAtomic(AssetStatePath(), nlohmann::json(state).dump(2), kFileMode);
}

}  // namespace tev::runtimeassets
