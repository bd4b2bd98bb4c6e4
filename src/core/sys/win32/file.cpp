#include "core/sys/file.h"

#include <windows.h>
// windows.h maps ReplaceFile to ReplaceFileW; this file defines our own.
#undef ReplaceFile

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "core/sys/win32/wide.h"

namespace tev::sys {
namespace {

Error winError(std::string_view op, const std::filesystem::path& path, DWORD err) {
  return Errorf("%s %s: %s", op, path, win32::SystemErrorText(err));
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<OutputFile> OutputFile::Open(const std::filesystem::path& path, Mode mode, unsigned perm) {
  DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    mode == Mode::kCreateNew ? CREATE_NEW : CREATE_ALWAYS, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError("open", path, ::GetLastError()));
  return OutputFile(path, reinterpret_cast<std::intptr_t>(h));
}

Status OutputFile::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(asHandle(handle_), data.data(), chunk, &written, nullptr)) {
      return Fail(winError("write", path_, ::GetLastError()));
    }
    data.remove_prefix(written);
  }
  return {};
}

Status OutputFile::Sync() {
  if (!::FlushFileBuffers(asHandle(handle_)))
    return Fail(winError("sync", path_, ::GetLastError()));
  return {};
}

Status OutputFile::Close() {
  if (handle_ == -1) return {};
  HANDLE h = asHandle(std::exchange(handle_, -1));
  if (!::CloseHandle(h)) return Fail(winError("close", path_, ::GetLastError()));
  return {};
}

namespace {

// Errors that another writer replacing the same file at this moment causes;
// they pass once it is done.
bool isTransient(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
         err == ERROR_LOCK_VIOLATION;
}

bool isDirectory(const std::filesystem::path& p) {
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Unlike rename(2), MoveFileExW refuses to replace a file that another
// thread or process is replacing or holds open at that moment, so a
// contended rename is retried for a while before it counts as failed.
Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    DWORD err = ::GetLastError();
    if (!isTransient(err) || isDirectory(to) || std::chrono::steady_clock::now() >= giveUp) {
      return Fail(Errorf("rename %s %s: %s", from, to, win32::SystemErrorText(err)));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace tev::sys
