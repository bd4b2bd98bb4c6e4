/*
 * Keeps the three process-wide directories in one function-local Dirs value, guarded by one
 * function-local mutex. Every getter and setter takes that lock, and the getters return copies
 * rather than references into the shared value. The path helpers call these getters each time they
 * run, so a later SetDirs or SetDataDir changes what they return. CreateDataSkeleton and CleanPath
 * work only on the paths they are given.
 */
#include "core/utils/paths.h"

#include <mutex>
#include <system_error>

namespace tev {
namespace fs = std::filesystem;
namespace {

// The values are written once at start; the lock only keeps tests that
// point the data directory elsewhere from racing a reader.
std::mutex& dirsMu() {
  // A function-local static is built on first use, so no static initialisation order between files
  // can touch it before it exists.
  static std::mutex mu;
  return mu;
}

Dirs& dirs() {
  static Dirs d;
  return d;
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  // The error_code overload reports an unreadable path as absent instead of throwing.
  return fs::exists(p, ec);
}

}  // namespace

fs::path AppDir() {
  std::lock_guard lock(dirsMu());
  // The path is returned by value, so the copy is made while the lock is still held.
  return dirs().appDir;
}

fs::path DataDir() {
  std::lock_guard lock(dirsMu());
  return dirs().dataDir;
}

fs::path LegacyDataDir() {
  std::lock_guard lock(dirsMu());
  return dirs().legacyDataDir;
}

void SetDirs(Dirs d) {
  std::lock_guard lock(dirsMu());
  dirs() = std::move(d);
}

void SetDataDir(fs::path dir) {
  std::lock_guard lock(dirsMu());
  dirs().dataDir = std::move(dir);
}

void CreateDataSkeleton(const fs::path& dataDir) {
  static const char* const kFolders[] = {"profiles", "Subscriptions", "Settings", "runtime",
                                         "core/bin", "logs",          "updates",  "backups"};
  std::error_code ec;
  // Errors go into one error_code that is never checked, so a folder that fails does not stop the
  // next one.
  fs::create_directories(dataDir, ec);
  // make_preferred turns the slash in "core/bin" into the platform's separator; create_directories
  // also makes "core" on the way.
  for (const char* f : kFolders) fs::create_directories(dataDir / fs::path(f).make_preferred(), ec);
}

fs::path GetRuntimeConfigPath() { return DataDir() / "runtime" / "config.yaml"; }

fs::path GetPidFilePath() { return DataDir() / "runtime" / "clash.pid"; }

fs::path GetLegacyDataCoreBinDir() {
  fs::path legacy = LegacyDataDir();
  // An empty legacy path falls back to the current data directory instead of giving a path
  // relative to nothing.
  return (legacy.empty() ? DataDir() : legacy) / "core" / "bin";
}

bool IsPackagedInstall() {
  fs::path app = AppDir();
  // Either marker is enough; a missing or unreadable AppDir gives false.
  return pathExists(app / "install-profile.json") || pathExists(app / ".installed");
}

fs::path CleanPath(const fs::path& p) {
  if (p.empty()) return ".";
  fs::path clean = p.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last element.
  if (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();
  // This covers the case where dropping the trailing element leaves nothing, so an empty result
  // still becomes ".".
  if (clean.empty()) return ".";
  return clean;
}

}  // namespace tev
