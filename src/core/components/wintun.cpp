// The Wintun DLL: its amd64 build out of the Wintun distribution archive.
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "core/runtimeassets/runtimeassets.h"
#include "core/sys/file_version.h"
#include "core/utils/files.h"
#include "internal.h"

namespace tev::components {

namespace fs = std::filesystem;

namespace {

// The download cap passed as maxDownload: 50 MiB, which is 52,428,800 bytes.
constexpr std::int64_t kWintunDownloadMax = std::int64_t{50} * 1024 * 1024;
// Appended to the endpoints' wintunSite to form the archive's URL.
constexpr std::string_view kWintunArchive = "/builds/wintun-0.14.1.zip";

// Serialises the two Wintun steps; taken alone.
std::mutex gWintunMu;

// Names are lower-cased and backslashes turned into "/" first. Example:
// "wintun\bin\AMD64\wintun.dll" becomes ".../amd64/wintun.dll" and matches, and so does an x64
// path or a bare "WINTUN.DLL" at the archive root.
bool isAmd64DLL(const ZipEntryInfo& e) {
  std::string n = ToLowerASCII(e.name);
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  return n.ends_with("/amd64/wintun.dll") || n.ends_with("/x64/wintun.dll") || n == "wintun.dll";
}

// Rejects an archive with no matching entry, or with one smaller than kWintunMinSize. The upper
// bound is supplied separately as maxEntry.
Status checkArchive(const ZipReader& zip) {
  std::optional<ZipEntryInfo> e = zip.Find(isAmd64DLL);
  if (!e) return Fail("в архиве не найден amd64 wintun.dll");
  if (e->size < runtimeassets::kWintunMinSize) return Fail("wintun.dll: аномальный размер");
  return {};
}

}  // namespace

// Downloads the archive and leaves the DLL as wintun.dll.new in CoreBinDir, without touching
// wintun.dll. The mutex is held for the whole download, so preparing and committing never
// interleave.
Result<Staging> PrepareWintunRuntime(const Context& ctx,
                                     const std::optional<downloader::DownloadStrategy>& strategy,
                                     const ProgressFunc& onProgress) {
  std::lock_guard lock(gWintunMu);
  fs::path bin = runtimeassets::CoreBinDir();
  detail::ArchiveStage stage;
  stage.url = GetEndpoints().wintunSite + std::string(kWintunArchive);
  stage.zipPath = bin / "wintun.dll.zip";
  stage.stagedPath = bin / "wintun.dll.new";
  stage.userAgent = "Tevrolan-WintunUpdater";
  stage.maxDownload = kWintunDownloadMax;
  stage.maxEntry = runtimeassets::kWintunMaxSize;
  stage.mode = 0644;
  stage.match = isAmd64DLL;
  stage.invalidArchive = "недопустимый архив Wintun: %w";
  stage.checkArchive = checkArchive;
  stage.noEntry = "в zip не найден amd64 wintun.dll";
  // The extracted file must also pass PE validation within the same size bounds as the archive
  // entry.
  stage.checkStaged = [](const fs::path& dll) {
    return ValidateWindowsPE(dll, runtimeassets::kWintunMinSize, runtimeassets::kWintunMaxSize);
  };
  std::error_code ec;
  // The directory is created first so the zip and the staged file have somewhere to go.
  fs::create_directories(bin, ec);
  if (Status st = detail::StageFromArchive(ctx, stage, strategy, onProgress); !st) {
    return Fail(st.error());
  }
  // These two keys are exactly what CommitWintunRuntime looks up; both paths are UTF-8.
  return Staging{{"stagedDLL", PathToUtf8(stage.stagedPath)},
                 {"destPath", PathToUtf8(bin / "wintun.dll")}};
}

// Missing or empty staging keys fail. The paths are rebuilt from CoreBinDir and must equal the
// staged ones, so a Staging can only move wintun.dll.new over wintun.dll.
Result<std::string> CommitWintunRuntime(const Context&, const Staging& staging) {
  std::lock_guard lock(gWintunMu);
  auto staged = staging.find("stagedDLL");
  auto dest = staging.find("destPath");
  if (staged == staging.end() || dest == staging.end() || staged->second.empty() ||
      dest->second.empty()) {
    return Fail("Wintun: отсутствует staging-информация");
  }
  fs::path bin = runtimeassets::CoreBinDir();
  fs::path stagedPath = bin / "wintun.dll.new";
  fs::path destPath = bin / "wintun.dll";
  if (PathFromUtf8(staged->second) != stagedPath || PathFromUtf8(dest->second) != destPath) {
    return Fail("Wintun: staging-информация не относится к подготовленному Wintun");
  }
  if (Status st = detail::InstallStaged(stagedPath, destPath,
                                        "не удалось установить Wintun через Helper: %w");
      !st) {
    return Fail(st.error());
  }
  // A version that cannot be read, or reads empty, still counts as a successful install; only the
  // returned text differs.
  Result<std::string> version = sys::GetFileVersion(destPath);
  if (!version || version->empty()) return std::string("установлен, версия неизвестна");
  return *version;
}

}  // namespace tev::components
