// components: replacing the files the core needs in core/bin — the core
// executable, the four geodata databases and the Wintun DLL — and switching
// between the stock and the smart core.
//
// The core and Wintun go in two steps: Prepare* downloads, unpacks and
// verifies the new file and stages it next to the target without touching
// the live one; Commit* swaps it in (the old file kept as "<target>.bak"
// until the new one is in place), so the caller can stop the core between
// the two. Geodata is replaced atomically by the download itself. The seed
// core comes in through the runtime asset store's stock transaction.
//
// Pure parts: the release description, the asset choice, version
// comparison, geodata names, and a ZIP reader that unpacks one entry to a
// fixed path under a hard size limit.
//
// Locks: everything that touches the core executable takes
// clash::CoreProbeLock() (the settings and asset-store locks are taken
// inside it); the two Wintun steps take a lock of their own, never together
// with the core-probe lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/downloader/downloader.h"
#include "core/runtimeassets/runtimeassets.h"

struct zip;

namespace tev::components {

// --- the release description ---------------------------------------------

struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
  bool operator==(const ReleaseAsset&) const = default;
};

struct CoreReleaseInfo {
  std::string tag_name;
  std::string html_url;
  std::vector<ReleaseAsset> assets;
  bool operator==(const CoreReleaseInfo&) const = default;
};

// The release as the GitHub REST API describes it; unknown fields are
// ignored, missing ones stay empty, a field of the wrong type fails.
Result<CoreReleaseInfo> DecodeCoreRelease(std::string_view json);

// The first ".zip" asset whose lower-cased name holds "mihomo", "windows"
// and "amd64" or "x64"; nullptr when there is none.
const ReleaseAsset* ChooseCoreAsset(const CoreReleaseInfo& release);

// -1, 0 or 1 as `a` is below, equal to or above `b`. Versions are
// "v1.2.3"-like: a leading "v" or "V", a suffix after "-" or "+" ignored,
// missing parts 0. An invalid `a` fails ("invalid version: %s"); an invalid
// `b` counts as older, so a local text that is no version always loses.
Result<int> CompareCoreVersion(std::string_view a, std::string_view b);

// --- geodata ---------------------------------------------------------------

// "geoip" -> "geoip.metadb", "geosite" -> "geosite.dat", "mmdb" ->
// "country.mmdb", "asn" -> "asn.dat" (the key trimmed and lower-cased);
// anything else fails with "unknown geo database key: %s".
Result<std::string> GeoDBFileName(std::string_view key);
// The key's file in runtimeassets::CoreBinDir().
Result<std::filesystem::path> GeoDBPath(std::string_view key);

// --- ZIP archives ----------------------------------------------------------

struct ZipEntryInfo {
  std::uint64_t index = 0;
  std::string name;        // as stored in the archive
  std::uint64_t size = 0;  // the uncompressed size the archive claims
  bool operator==(const ZipEntryInfo&) const = default;
};

// A ZIP archive opened read-only. Entry names are only ever looked at: an
// entry is unpacked to a path the caller fixes, never to its own name.
class ZipReader {
 public:
  static Result<ZipReader> Open(const std::filesystem::path& path);
  // The archive held in `data`, which must outlive the reader.
  static Result<ZipReader> OpenBuffer(std::string_view data);
  ZipReader(ZipReader&&) noexcept = default;
  ZipReader& operator=(ZipReader&&) noexcept = default;
  ~ZipReader();

  std::vector<ZipEntryInfo> Entries() const;
  // The first entry `match` accepts.
  std::optional<ZipEntryInfo> Find(const std::function<bool(const ZipEntryInfo&)>& match) const;
  // Unpacks the entry to `dest` (created with `mode`, truncated). More than
  // `maxBytes` of content fails when that many have been written, whatever
  // the archive claims; every failure removes `dest`.
  Status Extract(std::uint64_t index, const std::filesystem::path& dest, std::uint64_t maxBytes,
                 unsigned mode) const;

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  explicit ZipReader(zip* z) : zip_(z) {}
  std::unique_ptr<zip, Closer> zip_;
};

// --- endpoints -------------------------------------------------------------

struct Endpoints {
  std::string gitHubAPI = "https://api.github.com";
  std::string coreRepository = "MetaCubeX/mihomo";  // owner/name
  std::string wintunSite = "https://www.wintun.net";
  // The smart core's archive and its model, best source first: our file
  // host, its mirror, the smart fork's pre-release on GitHub.
  std::vector<std::string> smartCoreURLs = {
      "https://files.tevrolan.app/tevro/mihomo-smart-windows.zip",
      "https://mirror.tevrolan.app/tevro/mihomo-smart-windows.zip",
      "https://github.com/vernesong/mihomo/releases/download/Prerelease-Alpha/"
      "mihomo-windows-amd64-alpha-smart.zip",
  };
  std::vector<std::string> smartModelURLs = {
      "https://files.tevrolan.app/tevro/Model.bin",
      "https://mirror.tevrolan.app/tevro/Model.bin",
      "https://github.com/vernesong/mihomo/releases/download/LightGBM-Model/Model.bin",
  };
  bool operator==(const Endpoints&) const = default;
};
// The endpoints requests starting from now use (tests point them at local
// servers).
void SetEndpoints(Endpoints endpoints);
Endpoints GetEndpoints();

// --- replacing files -------------------------------------------------------

// Returns once `path` is missing or opens for reading and writing; at
// `limit`, the last open error ("тайм-аут ожидания освобождения файла" when
// there was none). Polls every 250 ms of `clock`.
Status WaitFileReleased(const std::filesystem::path& path, std::chrono::milliseconds limit,
                        Clock& clock = SystemClock());

// Puts `staged` in place of `target`; the old file becomes "<target>.bak"
// for the moment of the swap and is restored when the swap fails, so the
// target is always either the old or the new file.
Status ReplaceFileWithBackup(const std::filesystem::path& staged,
                             const std::filesystem::path& target, Clock& clock = SystemClock());

// Whether this process may create files in `dir` (a ".write_test" file is
// written there and removed).
bool DirWritable(const std::filesystem::path& dir);

// --- the core --------------------------------------------------------------

using ProgressFunc = decltype(downloader::Options::OnProgress);

// The staging record handed from prepare to commit.
using Staging = std::map<std::string, std::string>;

struct LatestCore {
  std::string tag;
  std::string assetURL;
  std::string releaseURL;
};

// "не установлено" when the core is missing or a folder; else its version
// ("установлено, версия неизвестна" when the probe cannot tell).
std::string GetLocalCoreVersion(const Context& ctx);
// The latest release of the core on GitHub and its Windows amd64 asset.
Result<LatestCore> CheckLatestCore(const Context& ctx,
                                   const std::optional<downloader::DownloadStrategy>& strategy);
// Downloads `url` (the release's digest checked), unpacks its executable
// beside the core and checks it: {"stagedExe", "exePath"}.
Result<Staging> PrepareCoreUpdate(const Context& ctx, std::string_view url,
                                  const std::optional<downloader::DownloadStrategy>& strategy,
                                  const ProgressFunc& onProgress);
// Swaps the staged core in; the new local version.
Result<std::string> CommitCoreUpdate(const Context& ctx, const Staging& staging);

// Downloads `url` over the key's geodata file.
Status UpdateGeoDB(const Context& ctx, std::string_view key, std::string_view url,
                   const std::optional<downloader::DownloadStrategy>& strategy,
                   const ProgressFunc& onProgress);

// --- Wintun ----------------------------------------------------------------

// Downloads the Wintun distribution and stages its amd64 DLL:
// {"stagedDLL", "destPath"}.
Result<Staging> PrepareWintunRuntime(const Context& ctx,
                                     const std::optional<downloader::DownloadStrategy>& strategy,
                                     const ProgressFunc& onProgress);
// Swaps the staged DLL in; its file version ("установлен, версия
// неизвестна" when it has none).
Result<std::string> CommitWintunRuntime(const Context& ctx, const Staging& staging);

// --- the smart core --------------------------------------------------------

// Downloads the smart core and its model and installs it in place of the
// stock core, which is kept as runtimeassets::StockCoreFileName(); records
// the setting "smart_core".
Status InstallSmartCore(const Context& ctx);
// Puts the kept stock core back (the copy stays) and removes the model.
Status RevertToStockCore();

// --- the seed core -----------------------------------------------------------

struct ReconcileOutcome {
  bool changed = false;
  std::string message;
};
// Brings the stock core (the live one, or the kept copy while the smart
// core is active) up to the seed's through the stock transaction, never
// over a core the user put there. Run once at start-up.
Result<ReconcileOutcome> ReconcileBundledCore(const Context& ctx);

struct RepairOutcome {
  runtimeassets::RuntimeAssetStatus status;
  std::optional<Error> error;
};
// The user's explicit repair: the live core replaced by the seed's whatever
// it is, then Wintun and the data files repaired. Refused while the smart
// core is active.
RepairOutcome RepairRuntimeAssets(const Context& ctx);

namespace detail {
// How long a commit waits for its target to be released (5 s unless set).
void SetReleaseWaitForTests(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace tev::components
