/*
 * Gathers a quick report on the application, data, runtime and seed folders, the legacy folder and
 * the migration records, and serialises it to JSON. Readiness here only means a regular, non-empty
 * file: nothing is hashed or validated. The seed readiness and auto-repair fields are left at
 * false.
 */
#include "core/runtimeassets/datadir_info.h"

#include <system_error>

#include "base/text.h"
#include "core/runtimeassets/assets.h"
#include "core/utils/migration.h"
#include "core/utils/paths.h"

namespace tev::runtimeassets {
namespace fs = std::filesystem;

namespace {

bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool nonEmptyFile(const fs::path& p) {
  std::error_code ec;
  // On error file_size returns the all-ones value, which is greater than zero, so the final !ec
  // test is what rejects a file whose size cannot be read.
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

}  // namespace

void to_json(nlohmann::json& j, const DataDirInfo& i) {
  j = nlohmann::json{{"appDir", i.appDir},
                     {"dataDir", i.dataDir},
                     {"coreBinDir", i.coreBinDir},
                     {"seedCoreBinDir", i.seedCoreBinDir},
                     {"seedManifestExists", i.seedManifestExists},
                     {"seedManifestOK", i.seedManifestOK},
                     {"seedCoreReady", i.seedCoreReady},
                     {"seedWintunReady", i.seedWintunReady},
                     {"seedGeoipReady", i.seedGeoipReady},
                     {"seedGeositeReady", i.seedGeositeReady},
                     {"seedMmdbReady", i.seedMmdbReady},
                     {"seedAsnReady", i.seedAsnReady},
                     {"canAutoRepairCore", i.canAutoRepairCore},
                     {"canAutoRepairWintun", i.canAutoRepairWintun},
                     {"coreExePath", i.coreExePath},
                     {"coreExists", i.coreExists},
                     {"coreReady", i.coreReady},
                     {"wintunExists", i.wintunExists},
                     {"wintunReady", i.wintunReady},
                     {"layoutMode", i.layoutMode},
                     {"layoutOK", i.layoutOK},
                     {"legacyDataDir", i.legacyDataDir},
                     {"legacyExists", i.legacyExists},
                     {"legacyCoreExists", i.legacyCoreExists},
                     {"migrated", i.migrated},
                     {"lastError", i.lastError}};
  // The three error texts are written only when non-empty, so the JSON omits them otherwise.
  if (!i.seedManifestError.empty()) j["seedManifestError"] = i.seedManifestError;
  if (!i.coreError.empty()) j["coreError"] = i.coreError;
  if (!i.wintunError.empty()) j["wintunError"] = i.wintunError;
}

DataDirInfo GetDataDirInfo() {
  DataDirInfo info;
  fs::path data = DataDir();
  info.appDir = PathToUtf8(AppDir());
  info.dataDir = PathToUtf8(data);
  info.coreBinDir = PathToUtf8(CoreBinDir());
  info.seedCoreBinDir = PathToUtf8(SeedCoreBinDir());
  info.seedManifestExists = regularFile(SeedManifestPath());
  fs::path core = RuntimeCorePath();
  info.coreExePath = PathToUtf8(core);
  // coreReady simply mirrors existence here; no format or version check is made.
  info.coreExists = info.coreReady = nonEmptyFile(core);
  info.wintunExists = info.wintunReady = nonEmptyFile(CoreBinDir() / "wintun.dll");
  info.layoutMode = IsPackagedInstall() ? "standard" : "dev";
  // The layout is judged by the core alone; the DLL's absence does not affect it.
  info.layoutOK = info.coreExists;
  fs::path legacy = LegacyDataDir();
  info.legacyDataDir = PathToUtf8(legacy);
  std::error_code ec;
  // An empty legacy path means there is no legacy folder, and an exists error counts as absent.
  info.legacyExists = !legacy.empty() && fs::exists(legacy, ec);
  info.legacyCoreExists =
      !legacy.empty() && regularFile(legacy / "core" / "bin" / PathFromUtf8(CoreFileName()));
  if (auto meta = ReadMigrationMeta(data)) {
    info.migrated = true;
    // A migration record whose source was not deleted reports the delete error.
    if (!meta->sourceDeleted) info.lastError = meta->deleteError;
  }
  // Runs after the migration record, so a recorded migration error replaces any delete error set
  // just above.
  if (auto err = ReadMigrationErrorMeta(data); err && !err->error.empty()) {
    info.lastError = "миграция не удалась: " + err->error;
  }
  return info;
}

}  // namespace tev::runtimeassets
