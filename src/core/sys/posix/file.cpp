/*
 * POSIX file output over raw descriptors. OutputFile opens a file, writes all of the data, syncs
 * it and closes it. ReplaceFile renames one file over another, so a caller can write a temporary
 * file and then put it in place.
 */
#include "core/sys/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/format.h"

namespace tev::sys {
namespace {

// Formats "op path: message" from an errno value.
Error osError(std::string_view op, const std::filesystem::path& path, int err) {
  return Errorf("%s %s: %s", op, path, std::system_category().message(err));
}

}  // namespace

Result<OutputFile> OutputFile::Open(const std::filesystem::path& path, Mode mode, unsigned perm) {
  // kCreateNew adds O_EXCL, so an existing file fails the open; any other mode truncates an
  // existing file.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::kCreateNew ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  if (fd < 0) return Fail(osError("open", path, errno));
  // The mode passed to open is reduced by the umask and has no effect on an existing file, so
  // fchmod sets perm exactly; on failure the descriptor is closed before returning.
  if (::fchmod(fd, static_cast<mode_t>(perm)) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(osError("chmod", path, err));
  }
  return OutputFile(path, fd);
}

Status OutputFile::Write(std::string_view data) {
  int fd = static_cast<int>(handle_);
  // write may accept only part of the data, so the loop sends the rest; a signal interruption
  // retries the same slice.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status OutputFile::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return Fail(osError("sync", path_, errno));
  return {};
}

Status OutputFile::Close() {
  // A second Close is a no-op because the handle is set to -1 before closing, so a failed close is
  // never retried.
  if (handle_ < 0) return {};
  int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return Fail(osError("close", path_, errno));
  return {};
}

Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename replaces an existing `to` in one step when both paths are on the same file system.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Errorf("rename %s %s: %s", from, to, std::system_category().message(errno)));
  }
  // Make the new directory entry durable too; a failure here does not undo
  // the rename, so it is not reported.
  std::filesystem::path dir = to.parent_path().empty() ? "." : to.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tev::sys
