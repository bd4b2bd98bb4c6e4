// The runtime asset set: the core executable, the Wintun DLL and the four
// geodata files the core needs next to it.
//
// The installer ships read-only copies (the seed) in AppDir/seed/core/bin,
// described by AppDir/seed/core/asset-manifest.json; the copies the core
// uses live in the writable DataDir/core/bin (the runtime copies), where
// asset-state.json remembers which runtime files came from the seed, so a
// file the user replaced is never overwritten by a seed update.
//
// This header holds the vocabulary (the asset table, canonical names, the
// records and their JSON), the health checks and the core version probe.
// repair.h repairs the runtime set from the seed, stock.h replaces the
// runtime core through a journalled transaction.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tev::runtimeassets {

// --- the asset table ---------------------------------------------------------

struct RequiredAssetDef {
  std::string_view key;    // "core", "wintun", "geoip", "geosite", "mmdb", "asn"
  std::string_view file;   // canonical file name in core/bin
  std::string_view label;  // shown to the user
  bool required = false;
};

// The six assets in their fixed order: core, wintun, geoip, geosite, mmdb, asn.
std::span<const RequiredAssetDef> RequiredAssets();
// The entry with this key, or nullptr.
const RequiredAssetDef* FindAssetDef(std::string_view key);

// The core's file name: "clash.exe" on Windows; executables carry no ".exe"
// elsewhere, so "clash" on Linux.
std::string_view CoreFileName();
// The stock core kept while the smart core is installed: "clash.stock.exe"
// (Linux: "clash.stock").
std::string_view StockCoreFileName();

// The canonical file name of an asset named `name` (a file name or a path in
// either separator style), or nothing for a name that is no asset of ours.
// Every known core name ("mihomo-windows-amd64.exe", "clash", ...) becomes
// CoreFileName().
std::optional<std::string> canonicalAssetName(std::string_view name);

// --- folders -----------------------------------------------------------------

std::filesystem::path SeedCoreBinDir();    // AppDir/seed/core/bin
std::filesystem::path SeedManifestPath();  // AppDir/seed/core/asset-manifest.json
std::filesystem::path CoreBinDir();        // DataDir/core/bin
std::filesystem::path AssetStatePath();    // DataDir/core/bin/asset-state.json
std::filesystem::path RuntimeCorePath();   // DataDir/core/bin/<CoreFileName()>

// --- records -------------------------------------------------------------------

inline constexpr std::string_view kErrMissing = "missing";
inline constexpr std::string_view kErrIsDir = "is_dir";
inline constexpr std::string_view kErrInvalidPE = "invalid_pe";
inline constexpr std::string_view kVersionUnknown = "установлено, версия неизвестна";

// The health of one asset file. Health checks never fail; they describe.
struct AssetHealth {
  std::string key;
  std::string label;
  std::string path;
  bool exists = false;
  bool valid = false;
  bool ready = false;
  bool required = false;
  std::int64_t size = 0;     // bytes
  std::int64_t modTime = 0;  // Unix seconds
  std::string sha256;        // lower-case hex of the content
  std::string version;
  bool versionProbeOK = false;
  std::string errorCode;  // "missing", "is_dir", "invalid_pe"
  std::string error;
  std::string hint;
  bool operator==(const AssetHealth&) const = default;
};
// sha256, version, errorCode, error and hint are left out when empty,
// versionProbeOK when false.
void to_json(nlohmann::json& j, const AssetHealth& h);
void from_json(const nlohmann::json& j, AssetHealth& h);

struct RuntimeAssetStatus {
  std::string appDir;
  std::string dataDir;
  std::string coreBinDir;
  std::string seedCoreBinDir;
  std::map<std::string, AssetHealth> assets;  // by key
  bool coreReady = false;
  bool wintunReady = false;
  bool ready = false;  // coreReady and wintunReady
  bool operator==(const RuntimeAssetStatus&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RuntimeAssetStatus, appDir, dataDir, coreBinDir, seedCoreBinDir,
                                   assets, coreReady, wintunReady, ready)

struct SeedAssetHealth {
  std::string key;
  std::string name;  // canonical file name
  std::string label;
  std::string path;
  bool ready = false;
  std::string error;   // left out when empty
  std::string sha256;  // left out when empty
  bool operator==(const SeedAssetHealth&) const = default;
};
void to_json(nlohmann::json& j, const SeedAssetHealth& h);

// --- the checks ------------------------------------------------------------------

inline constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
#ifdef _WIN32
inline constexpr std::uint64_t kCoreMinSize = 5 * kMiB;
#else
// The development build's stand-in core is small; a real core is tens of MiB.
inline constexpr std::uint64_t kCoreMinSize = std::uint64_t{64} * 1024;
#endif
inline constexpr std::uint64_t kCoreMaxSize = 300 * kMiB;
inline constexpr std::uint64_t kWintunMinSize = std::uint64_t{32} * 1024;
inline constexpr std::uint64_t kWintunMaxSize = 5 * kMiB;

// The lower-case hexadecimal SHA-256 of the file's content.
Result<std::string> FileSHA256(const std::filesystem::path& path);

// The core, Wintun and data-file checks of the runtime copies...
AssetHealth CheckCore(const Context& ctx);
AssetHealth CheckWintun();
AssetHealth CheckDataFile(std::string_view key, std::string_view label, std::string_view file);
// ...and of any path.
AssetHealth CheckCoreAt(const Context& ctx, const std::filesystem::path& path);
AssetHealth CheckWintunAt(const std::filesystem::path& path);
AssetHealth CheckDataFileAt(std::string_view key, std::string_view label,
                            const std::filesystem::path& path);
// The check that fits the asset `def`, at `path`.
AssetHealth CheckAssetAt(const Context& ctx, const RequiredAssetDef& def,
                         const std::filesystem::path& path);

// The stock-reconcile flag: once the seed core has been reconciled or
// repaired through the stock transaction, that transaction owns the runtime
// core for the rest of the process. Only ever set.
void SetStockReconcileFlag();
bool StockReconcileFlag();

// --- the core version probe ------------------------------------------------------

// Runs a core with "-v" and reads its version ("v1.19.2"). Answers are kept
// for 60 s per executable path and content hash; probes are serialised.
class CoreVersionProber {
 public:
  explicit CoreVersionProber(Clock& clock = SystemClock(),
                             std::chrono::milliseconds limit = std::chrono::seconds(5));
  // `knownSha256` saves hashing the file once more when the caller has just
  // done so.
  Result<std::string> Probe(const Context& ctx, const std::filesystem::path& executable,
                            std::string_view knownSha256 = {});

 private:
  struct Cached {
    std::string version;
    WallTime at;
  };
  Clock& clock_;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;  // serialises probes and guards cache_; the innermost lock of this module
  std::map<std::string, Cached> cache_;
};

// The process-wide prober.
Result<std::string> ProbeCoreVersion(const Context& ctx, const std::filesystem::path& executable);

// Compares two stable versions ("v1.2.3" or "1.2.3"): -1, 0 or 1. Anything
// else fails with "неизвестная или нестабильная версия ядра".
Result<int> compareStockVersion(std::string_view a, std::string_view b);

namespace detail {
// The version in a core's "-v" output, "v" and the first match of
// "v?\d+\.\d+\.\d+(?:[-+][^\s]+)?" without its own "v"; nothing when none.
std::optional<std::string> ParseCoreVersion(std::string_view output);
void ResetStockReconcileFlagForTests();
}  // namespace detail

}  // namespace tev::runtimeassets
