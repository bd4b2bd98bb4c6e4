/*
 * Moves the old root settings files into Settings under a "user_" prefix and deletes leftover
 * files from the data directory and core/bin. A move tries a rename and falls back to
 * copy-then-delete. A failed move is logged for its file and the remaining files are still tried.
 * Cleanup ignores every error.
 */
#include "core/appcore/legacy.h"

#include <system_error>

#include "base/format.h"
#include "core/logger/logger.h"
#include "core/sys/error_text.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"
#include "core/utils/version.h"

namespace tev::appcore {
namespace fs = std::filesystem;
namespace {

// Errors, including a missing file, are discarded.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The copy is written atomically before the source is deleted, so a failed read or write leaves
// the source in place. A failed removal is still reported after the copy exists.
Status copyThenRemove(const fs::path& from, const fs::path& to) {
  auto data = ReadFile(from);
  if (!data) return Fail(data.error());
  if (auto s = WriteFileAtomic(to, *data, kFileMode); !s) return s;
  std::error_code ec;
  fs::remove(from, ec);
  if (ec) return Fail(Errorf("remove %s: %s", from, sys::ErrorText(ec)));
  return {};
}

bool endsWithAny(const std::string& name, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes) {
    if (name.ends_with(s)) return true;
  }
  return false;
}

}  // namespace

// Nothing happens when the source is missing or is not a regular file. When the target already
// exists, it wins: with dns.json and Settings/user_dns.json both present, dns.json is deleted and
// the target is untouched. A failed rename falls back to copying, and a failed create_directories
// surfaces through that copy.
Status MoveLegacySettingsFile(const fs::path& dataDir, std::string_view oldName,
                              std::string_view newName) {
  fs::path from = dataDir / oldName;
  fs::path to = dataDir / "Settings" / newName;
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return {};
  if (fs::exists(to, ec)) {
    removeQuietly(from);
    return {};
  }
  fs::create_directories(to.parent_path(), ec);
  fs::rename(from, to, ec);
  if (!ec) return {};
  return copyThenRemove(from, to);
}

void MigrateLegacyRootSettings() {
  fs::path dataDir = DataDir();
  // For example, behavior.json moves to Settings/user_behavior.json.
  for (std::string_view name : {"behavior", "dns", "network", "tun"}) {
    std::string oldName = std::string(name) + ".json";
    std::string newName = "user_" + oldName;
    if (auto s = MoveLegacySettingsFile(dataDir, oldName, newName); !s) {
      logger::Warnf("Не удалось перенести старые настройки %s -> %s: %v", dataDir / oldName,
                    dataDir / "Settings" / newName, s.error());
    }
  }
}

// The downloaded updater and its version file are removed only when the file's content normalizes
// to the running version.
void CleanLegacyFiles(std::string_view runningVersion) {
  fs::path dataDir = DataDir();
  fs::path bin = dataDir / "core" / "bin";
  removeQuietly(dataDir / "active_config.txt");
  removeQuietly(dataDir / "active_mode.txt");
  removeQuietly(bin / "mihomo-windows-amd64.exe.old");
  removeQuietly(bin / "clash.exe.old");
  removeQuietly(dataDir / "Norvikan_update.exe.tmp");
  if (auto v = ReadFile(dataDir / "Norvikan_update.version");
      v && NormalizeVersion(*v) == NormalizeVersion(runningVersion)) {
    removeQuietly(dataDir / "Norvikan_update.exe");
    removeQuietly(dataDir / "Norvikan_update.version");
  }
  std::error_code ec;
  // Lists core/bin without recursion and stops at the first iteration error. A missing directory
  // sets ec and skips the loop.
  for (fs::directory_iterator it(bin, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // The UTF-8 file name is copied byte for byte into a std::string so ends_with can compare
    // suffixes such as ".meta.json".
    auto u8 = it->path().filename().u8string();
    if (endsWithAny(std::string(u8.begin(), u8.end()), {".tmp", ".zip", ".meta.json"})) {
      removeQuietly(it->path());
    }
  }
}

}  // namespace tev::appcore
