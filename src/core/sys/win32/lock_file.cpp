/*
 * Takes an exclusive lock on the first byte of a file, creating the file when it is absent,
 * without waiting; Release unlocks and closes the handle.
 */
#include "core/sys/lock_file.h"

#include <windows.h>

#include <utility>

#include "base/format.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {

Result<FileLock> FileLock::TryAcquire(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(Errorf("open %s: %s", path, win32::SystemErrorText(::GetLastError())));
  }
  OVERLAPPED ov{};  // offset 0: the lock covers the first byte
  // With LOCKFILE_FAIL_IMMEDIATELY a held lock returns ERROR_LOCK_VIOLATION at once, which becomes
  // ErrFileLocked so callers can tell contention from other errors.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) return Fail(Errorf("lock %s: %w", path, ErrFileLocked));
    return Fail(Errorf("lock %s: %s", path, win32::SystemErrorText(err)));
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

void FileLock::Release() {
  // handle_ of -1 marks a released lock, so a second Release does nothing.
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  OVERLAPPED ov{};
  ::UnlockFileEx(h, 0, 1, 0, &ov);
  ::CloseHandle(h);
}

}  // namespace tev::sys
