// The first report on the data directory and the core files for the UI's
// diagnostics page. The facade completes it with the asset health and the
// seed catalog (the fields left at their defaults here).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tev::runtimeassets {

struct DataDirInfo {
  std::string appDir;
  std::string dataDir;
  std::string coreBinDir;
  std::string seedCoreBinDir;
  bool seedManifestExists = false;
  bool seedManifestOK = false;
  std::string seedManifestError;  // left out when empty
  bool seedCoreReady = false;
  bool seedWintunReady = false;
  bool seedGeoipReady = false;
  bool seedGeositeReady = false;
  bool seedMmdbReady = false;
  bool seedAsnReady = false;
  bool canAutoRepairCore = false;
  bool canAutoRepairWintun = false;
  std::string coreExePath;
  bool coreExists = false;
  bool coreReady = false;
  std::string coreError;  // left out when empty
  bool wintunExists = false;
  bool wintunReady = false;
  std::string wintunError;  // left out when empty
  std::string layoutMode;   // "standard" for a packaged installation, else "dev"
  bool layoutOK = false;
  std::string legacyDataDir;
  bool legacyExists = false;
  bool legacyCoreExists = false;
  bool migrated = false;
  std::string lastError;
  bool operator==(const DataDirInfo&) const = default;
};
void to_json(nlohmann::json& j, const DataDirInfo& info);

// Fills the folders, the presence of the seed manifest, of the runtime core
// and Wintun (a regular, non-empty file), the layout and the migration
// records. A missing file and a folder both count as absent.
DataDirInfo GetDataDirInfo();

}  // namespace tev::runtimeassets
