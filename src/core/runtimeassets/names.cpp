/*
 * Holds the fixed table of the six required assets, the mapping of uploaded file names to their
 * runtime names, the folder layout and the JSON conversion of health records. Runtime files live
 * under DataDir()/core/bin, and the seed copies and manifest under AppDir()/seed/core. It also
 * owns the module-wide mutex returned by AssetLock.
 */
#include <array>

#include "base/text.h"
#include "core/runtimeassets/assets.h"
#include "core/runtimeassets/internal.h"
#include "core/sys/process.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev::runtimeassets {
namespace fs = std::filesystem;

namespace {

// Platform-specific names, built at dynamic initialisation. They are defined above kAssets in the
// same file, so they are ready before the table copies kCoreFile.
const std::string kCoreFile = sys::ExecutableFileName("clash");
const std::string kStockFile = sys::ExecutableFileName("clash.stock");

// Only the core and the DLL are marked required; the four data files are optional.
const std::array<RequiredAssetDef, 6> kAssets{{
    {"core", kCoreFile, "Ядро Mihomo", true},
    {"wintun", "wintun.dll", "DLL драйвера Wintun", true},
    {"geoip", "geoip.metadb", "GeoIP", false},
    {"geosite", "geosite.dat", "GeoSite", false},
    {"mmdb", "country.mmdb", "MMDB", false},
    {"asn", "asn.dat", "ASN", false},
}};

// Every alias here maps to the runtime core's file name.
constexpr std::array<std::string_view, 7> kCoreNames{"clash",
                                                     "clash.exe",
                                                     "mihomo",
                                                     "mihomo.exe",
                                                     "mihomo-windows-amd64.exe",
                                                     "mihomo-linux-amd64",
                                                     "mihomo-linux-amd64-compatible"};

}  // namespace

std::span<const RequiredAssetDef> RequiredAssets() { return kAssets; }

// Linear search of the six entries; returns nullptr for an unknown key.
const RequiredAssetDef* FindAssetDef(std::string_view key) {
  for (const auto& def : kAssets) {
    if (def.key == key) return &def;
  }
  return nullptr;
}

std::string_view CoreFileName() { return kCoreFile; }

std::string_view StockCoreFileName() { return kStockFile; }

std::optional<std::string> canonicalAssetName(std::string_view name) {
  // The name is trimmed and sanitised first, and a name that SanitizeFilename rejects yields
  // nullopt.
  auto base = SanitizeFilename(TrimSpace(name));
  if (!base) return std::nullopt;
  // Matching ignores ASCII case, so " Country.MMDB " becomes "country.mmdb". Any name not listed
  // below yields nullopt.
  std::string lower = ToLowerASCII(*base);
  for (std::string_view core : kCoreNames) {
    if (lower == core) return std::string(kCoreFile);
  }
  for (std::string_view keep : {"wintun.dll", "geoip.metadb", "geosite.dat", "country.mmdb"}) {
    if (lower == keep) return lower;
  }
  if (lower == "asn.dat" || lower == "geolite2-asn.mmdb") return "asn.dat";
  // The only result that is not lower case, and one that has no entry in kAssets.
  if (lower == "model.bin") return "Model.bin";
  return std::nullopt;
}

fs::path SeedCoreBinDir() { return AppDir() / "seed" / "core" / "bin"; }

fs::path SeedManifestPath() { return AppDir() / "seed" / "core" / "asset-manifest.json"; }

fs::path CoreBinDir() { return DataDir() / "core" / "bin"; }

fs::path AssetStatePath() { return CoreBinDir() / "asset-state.json"; }

fs::path RuntimeCorePath() { return CoreBinDir() / PathFromUtf8(kCoreFile); }

// --- JSON --------------------------------------------------------------------

void to_json(nlohmann::json& j, const AssetHealth& h) {
  // These nine fields are always written; the text fields below appear only when non-empty.
  j = nlohmann::json{{"key", h.key},           {"label", h.label}, {"path", h.path},
                     {"exists", h.exists},     {"valid", h.valid}, {"ready", h.ready},
                     {"required", h.required}, {"size", h.size},   {"modTime", h.modTime}};
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("sha256", h.sha256);
  text("version", h.version);
  // Written only when true, so an absent key reads back as false.
  if (h.versionProbeOK) j["versionProbeOK"] = true;
  text("errorCode", h.errorCode);
  text("error", h.error);
  text("hint", h.hint);
}

void from_json(const nlohmann::json& j, AssetHealth& h) {
  // Resets first so optional keys absent from j cannot keep earlier values. at() throws
  // out_of_range for a missing required key.
  h = AssetHealth{};
  j.at("key").get_to(h.key);
  j.at("label").get_to(h.label);
  j.at("path").get_to(h.path);
  j.at("exists").get_to(h.exists);
  j.at("valid").get_to(h.valid);
  j.at("ready").get_to(h.ready);
  j.at("required").get_to(h.required);
  j.at("size").get_to(h.size);
  j.at("modTime").get_to(h.modTime);
  h.sha256 = j.value("sha256", "");
  h.version = j.value("version", "");
  h.versionProbeOK = j.value("versionProbeOK", false);
  h.errorCode = j.value("errorCode", "");
  h.error = j.value("error", "");
  h.hint = j.value("hint", "");
}

void to_json(nlohmann::json& j, const SeedAssetHealth& h) {
  j = nlohmann::json{
      {"key", h.key}, {"name", h.name}, {"label", h.label}, {"path", h.path}, {"ready", h.ready}};
  if (!h.error.empty()) j["error"] = h.error;
  if (!h.sha256.empty()) j["sha256"] = h.sha256;
}

}  // namespace tev::runtimeassets

namespace tev::runtimeassets::detail {

std::mutex& AssetLock() {
  // A function-local static, initialised once and thread-safely on the first call.
  static std::mutex mu;
  return mu;
}

}  // namespace tev::runtimeassets::detail
