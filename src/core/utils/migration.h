// Moving the data of older versions into the current data directory.
//
// Older versions kept their data in LegacyDataDir. An installed copy (one
// with AppDir/.installed) copies that tree into DataDir on its own at start;
// the repair action of the UI does the same on request (force). The copy is
// guarded across processes by DataDir/.migration.lock, verified file by file,
// recorded in DataDir/.migration.json, and only then is the legacy folder
// removed. A failed attempt leaves the legacy folder untouched and records
// itself in DataDir/.migration_error.json.
//
// Core binaries, logs, temporaries, archives and databases are never copied
// (the asset store moves legacy core files by its own rules).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace tev {

// .migration.json
struct MigrationMeta {
  int version = 1;
  std::string from;
  std::string to;
  std::int64_t migratedAt = 0;  // Unix seconds
  bool sourceDeleted = false;
  std::string deleteError;  // omitted from the file when empty
};

// .migration_error.json
struct MigrationErrorMeta {
  std::string from;
  std::string to;
  std::int64_t at = 0;  // Unix seconds
  std::string error;
  bool recoverable = true;
};

// Runs the migration for the directories set at start (see paths.h).
// Without `force`, only an installed copy migrates, and a recorded migration
// only retries the removal of the legacy folder.
Status MigrateLegacyAppDataToInstallData(bool force);

std::optional<MigrationMeta> ReadMigrationMeta(const std::filesystem::path& dataDir);
std::optional<MigrationErrorMeta> ReadMigrationErrorMeta(const std::filesystem::path& dataDir);

namespace detail {
// Whether a path below a migrated tree is left out. `rel` is relative to the
// tree's root.
bool ShouldSkipMigrationFile(const std::filesystem::path& rel);
// Whether `dir` holds data worth migrating or backing up.
bool HasMeaningfulData(const std::filesystem::path& dir);
// Copies `src` into `dst` in lexical order, passing over skipped entries;
// `afterFile` runs after each copied file. The first failure ends the copy.
Status CopyMigrationTree(const std::filesystem::path& src, const std::filesystem::path& dst,
                         const std::function<void()>& afterFile = {});
// Every file of `src` that is not skipped must exist below `dst` with the
// same size.
Status VerifyMigrationTree(const std::filesystem::path& src, const std::filesystem::path& dst);
}  // namespace detail

}  // namespace tev
