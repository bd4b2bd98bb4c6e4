// Helpers shared by the files of the components module; not part of its
// interface.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/components/components.h"

namespace tev::components::detail {

// How long a commit waits for its target to be released.
std::chrono::milliseconds ReleaseWait();

// Removes a file if it is there; a failure is left for the caller's own
// error to explain, or for the next run to clear.
void RemoveQuietly(const std::filesystem::path& p);

// Removes the file when the scope ends.
struct RemoveOnExit {
  explicit RemoveOnExit(std::filesystem::path p) : path(std::move(p)) {}
  std::filesystem::path path;
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() { RemoveQuietly(path); }
};

// One archive download that ends in one staged file.
struct ArchiveStage {
  std::string url;
  std::filesystem::path zipPath;     // the download; removed on every exit
  std::filesystem::path stagedPath;  // the unpacked entry; removed on failure
  std::string userAgent;
  std::int64_t maxDownload = 0;
  std::uint64_t maxEntry = 0;
  unsigned mode = 0644;
  bool verifyGitHubSHA = false;
  std::function<bool(const ZipEntryInfo&)> match;
  std::string invalidArchive;  // wraps the open error: "invalid zip archive: %v"
  // Run on the downloaded archive before it is accepted (nothing: it opens).
  std::function<Status(const ZipReader&)> checkArchive;
  std::string noEntry;  // no entry matches
  // Run on the staged file.
  std::function<Status(const std::filesystem::path&)> checkStaged;
};
// Downloads, unpacks and checks; the staged file is left only on success.
Status StageFromArchive(const Context& ctx, const ArchiveStage& stage,
                        const std::optional<downloader::DownloadStrategy>& strategy,
                        const ProgressFunc& onProgress);

// The download options every component download shares.
downloader::Options DownloadOptions(std::string url, const std::filesystem::path& dest,
                                    std::string userAgent, std::int64_t maxBytes,
                                    const std::optional<downloader::DownloadStrategy>& strategy,
                                    const ProgressFunc& onProgress);

// Puts a staged file in place: in a writable folder after the target is
// released, with a backup; otherwise the helper service would do it, and
// there is none yet.
Status InstallStaged(const std::filesystem::path& staged, const std::filesystem::path& target,
                     std::string_view helperFailure);

}  // namespace tev::components::detail
