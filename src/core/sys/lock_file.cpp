// What FileLock does the same everywhere; each platform's file opens,
// locks and releases.
#include "core/sys/lock_file.h"

#include <utility>

namespace tev::sys {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

}  // namespace tev::sys
