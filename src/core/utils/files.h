// File services used throughout the program: crash-safe replacement of a
// file, a safe copy, temporary files, file-name sanitising and the
// executable checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tev {

inline constexpr unsigned kFileMode = 0644;
inline constexpr unsigned kDirMode = 0755;

// Replaces `path` with `data` so that a reader (or a crash) sees either the
// old or the new content, never a mix: the bytes go to a temporary file
// ".<name>.<random>.tmp" in the same folder, are flushed to the disk, and
// the temporary file is renamed over the target. Missing parent folders are
// created. On failure the target is untouched and the temporary file removed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = kFileMode);

// Copies `src` to `dst` through "<dst>.tmp" and a rename, so `dst` is never
// partly written. The temporary name is fixed: two copies to one destination
// must not run at the same time.
Status CopyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

// An empty file of our own in the system's temporary folder, removed with
// this object (moves hand the removal on).
class TempFile {
 public:
  // `pattern` is the file name with one "*" that a random text replaces
  // ("tevr-probe-*", "tevr-dns-*.yaml").
  static Result<TempFile> Create(std::string_view pattern);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();
  const std::filesystem::path& Path() const { return path_; }

 private:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Reduces `name` to a plain file name: the last element of the lexically
// cleaned path (both "/" and "\" separate, a drive prefix is dropped). Names
// that reduce to ".", "..", or a bare separator, and names holding a NUL
// byte, are refused; so are names Windows cannot hold as files, on every
// platform: device names ("CON", "nul.txt", "COM1", "LPT9"...), control
// characters and any of <>:"|?*.
Result<std::string> SanitizeFilename(std::string_view name);

// The executable checks: the image's signature ("MZ" for a Windows PE
// image, "\x7fELF" for an ELF one) and its size within [minSize, maxSize]
// (0: no limit). ValidateExecutable is this platform's own kind.
Status ValidateWindowsPE(const std::filesystem::path& path, std::uint64_t minSize,
                         std::uint64_t maxSize);
Status ValidateELF(const std::filesystem::path& path, std::uint64_t minSize, std::uint64_t maxSize);
Status ValidateExecutable(const std::filesystem::path& path, std::uint64_t minSize,
                          std::uint64_t maxSize);

// Reads a whole file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// How ReadFileRetrying waits between its attempts.
struct ReadRetry {
  int attempts = 20;
  std::function<void()> pause;  // empty: sleeps 50 ms
};
// ReadFile, with a failed read tried again while the file still exists:
// Windows refuses an open for a moment while another program holds the file
// (a virus scanner, a backup tool, a writer replacing it). A missing file
// fails at once; one that stays unreadable fails with the last error.
Result<std::string> ReadFileRetrying(const std::filesystem::path& path,
                                     const ReadRetry& retry = {});

}  // namespace tev
