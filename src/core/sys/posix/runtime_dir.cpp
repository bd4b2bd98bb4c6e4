/*
 * Locates the per-user runtime folder and maps object names onto file names in it. RuntimeDir
 * chooses a base path, then ensurePrivateDir creates it, or accepts an existing one only after
 * checking its type, owner and mode. ErrnoText renders errno values for the messages.
 */
#include "core/sys/posix/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/format.h"

namespace tev::sys::posix {
namespace fs = std::filesystem;

namespace {

Status ensurePrivateDir(const fs::path& dir) {
  // EEXIST is accepted because an earlier run may have made the folder. mkdir's 0700 applies only
  // to a new folder, so the checks below are what keep an existing one private.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir %s: %s", dir, ErrnoText(errno)));
  }
  struct stat st {};
  // lstat does not follow links, so a symlink at the path fails the folder test.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Errorf("stat %s: %s", dir, ErrnoText(errno)));
  // 0022 selects the group and other write bits: mode 0700 or 0755 passes, 0775 fails.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
    return Fail(Errorf("runtime folder %s is not a private folder of this user", dir));
  }
  return {};
}

}  // namespace

std::string ErrnoText(int err) { return std::system_category().message(err); }

Result<fs::path> RuntimeDir() {
  fs::path dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty or relative XDG_RUNTIME_DIR is ignored.
  if (xdg && *xdg == '/') {
    dir = fs::path(xdg) / "tevrolan";
  } else {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    dir = tmp / ("tevrolan-" + std::to_string(::geteuid()));
  }
  if (auto s = ensurePrivateDir(dir); !s) return Fail(s.error());
  return dir;
}

std::string ObjectFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

}  // namespace tev::sys::posix
