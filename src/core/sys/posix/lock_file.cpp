/*
 * flock-based FileLock for POSIX. The lock belongs to the open file, so two opens of one path
 * conflict even inside one process.
 */
#include "core/sys/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/format.h"
#include "core/sys/posix/runtime_dir.h"

namespace tev::sys {

Result<FileLock> FileLock::TryAcquire(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, posix::ErrnoText(errno)));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which is wrapped with ErrFileLocked
  // so callers can tell it from other failures.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(Errorf("lock %s: %w", path, ErrFileLocked));
    return Fail(Errorf("lock %s: %s", path, posix::ErrnoText(err)));
  }
  return FileLock(fd);
}

void FileLock::Release() {
  if (handle_ == -1) return;
  // Closing the only descriptor of the open file drops the flock.
  ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace tev::sys
