// What OutputFile does the same everywhere; each platform's file opens,
// writes, syncs and closes.
#include "core/sys/file.h"

#include <utility>

namespace tev::sys {

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)Close(); }

}  // namespace tev::sys
