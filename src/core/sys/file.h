// Durable file primitives: the few file operations whose guarantees differ
// between operating systems (creating with a mode, flushing to the disk,
// replacing a file by rename). Everything else uses std::filesystem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace tev::sys {

// An open file being written. Closes itself on destruction.
class OutputFile {
 public:
  enum class Mode { kCreateNew, kCreateOrTruncate };

  // Opens `path` for writing. kCreateNew fails when the file already exists.
  // `perm` is applied as given (not masked), where the platform has modes.
  static Result<OutputFile> Open(const std::filesystem::path& path, Mode mode, unsigned perm);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  Status Write(std::string_view data);
  // Flushes the file's data to the storage device.
  Status Sync();
  Status Close();

 private:
  OutputFile(std::filesystem::path path, std::intptr_t handle)
      : path_(std::move(path)), handle_(handle) {}
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // a file descriptor or a HANDLE
};

// Renames `from` to `to`, replacing `to` if it exists, and makes the rename
// itself durable where the platform allows.
Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tev::sys
