// The prepare and commit steps the core and Wintun share.
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "internal.h"

namespace tev::components::detail {

namespace fs = std::filesystem;

namespace {

Status unpack(const ArchiveStage& stage) {
  Result<ZipReader> zip = ZipReader::Open(stage.zipPath);
  // invalidArchive is a format string with one %v that receives the open error.
  if (!zip) return Fail(Errorf(stage.invalidArchive, zip.error()));
  std::optional<ZipEntryInfo> entry = zip->Find(stage.match);
  if (!entry) return Fail(stage.noEntry);
  // The first entry that matches is extracted, capped at maxEntry bytes and given stage.mode.
  // Errors are prefixed with the entry name.
  if (Status st = zip->Extract(entry->index, stage.stagedPath, stage.maxEntry, stage.mode); !st) {
    return Fail(Errorf("%s: %w", entry->name, st.error()));
  }
  if (stage.checkStaged) return stage.checkStaged(stage.stagedPath);
  return {};
}

}  // namespace

void RemoveQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

downloader::Options DownloadOptions(std::string url, const fs::path& dest, std::string userAgent,
                                    std::int64_t maxBytes,
                                    const std::optional<downloader::DownloadStrategy>& strategy,
                                    const ProgressFunc& onProgress) {
  downloader::Options o;
  o.URLs = {std::move(url)};
  o.DestPath = PathToUtf8(dest);
  o.UserAgent = std::move(userAgent);
  o.MaxBytes = maxBytes;
  // Three attempts per endpoint, and the single URL is the only endpoint.
  o.AttemptsPerEndpoint = 3;
  // The strategy is copied into the lambda, so the options do not refer to the caller's optional.
  if (strategy) o.Strategy = [s = *strategy] { return s; };
  o.OnProgress = onProgress;
  return o;
}

Status StageFromArchive(const Context& ctx, const ArchiveStage& stage,
                        const std::optional<downloader::DownloadStrategy>& strategy,
                        const ProgressFunc& onProgress) {
  // Leftovers are cleared first, so any staged file that exists afterwards comes from this run.
  RemoveQuietly(stage.zipPath);
  RemoveQuietly(stage.stagedPath);
  // The archive is removed on every return, including success, once it has been unpacked.
  RemoveOnExit zipGone{stage.zipPath};
  downloader::Options o = DownloadOptions(stage.url, stage.zipPath, stage.userAgent,
                                          stage.maxDownload, strategy, onProgress);
  o.VerifyGitHubSHA = stage.verifyGitHubSHA;
  // Captures stage by reference; it runs only inside the download call below. The file must open
  // as a zip, then the optional checkArchive runs.
  o.Validator = [&stage](const std::string& tempPath) -> Status {
    Result<ZipReader> zip = ZipReader::Open(PathFromUtf8(tempPath));
    if (!zip) return Fail(Errorf(stage.invalidArchive, zip.error()));
    if (stage.checkArchive) return stage.checkArchive(*zip);
    return {};
  };
  if (Status st = downloader::DownloadLargeAssetAtomic(ctx, o); !st) return st;
  Status st = unpack(stage);
  // A failed extract or check removes the staged file, so a commit cannot install it.
  if (!st) RemoveQuietly(stage.stagedPath);
  return st;
}

Status InstallStaged(const fs::path& staged, const fs::path& target,
                     std::string_view helperFailure) {
  // A folder that fails the write probe gets helperFailure wrapped around a fixed "Helper
  // unavailable" error. Nothing is waited for or renamed.
  if (!DirWritable(target.parent_path())) {
    return Fail(Errorf(helperFailure, Error("служба Helper недоступна")));
  }
  // Waits up to ReleaseWait() for the target to be free before the swap with backup.
  if (Status st = WaitFileReleased(target, ReleaseWait()); !st) {
    return Fail(Errorf("не удалось дождаться освобождения целевого файла: %w", st.error()));
  }
  return ReplaceFileWithBackup(staged, target);
}

}  // namespace tev::components::detail
