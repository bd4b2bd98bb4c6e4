// An exclusive lock on a file, taken without waiting and held until the
// FileLock is destroyed or the process ends (LockFileEx on its first byte on
// Windows, flock elsewhere). Two FileLocks on one file conflict even inside
// one process.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace tev::sys {

// Wrapped by TryAcquire's error when another holder has the lock.
inline const Error ErrFileLocked{"the file is locked by another process"};

class FileLock {
 public:
  // Opens or creates `path` (mode 0600 where modes exist) and locks it; fails
  // at once when someone else holds the lock.
  static Result<FileLock> TryAcquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Unlocks and closes the file.
  void Release();
  bool Held() const { return handle_ != -1; }

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a file descriptor or a HANDLE
};

}  // namespace tev::sys
