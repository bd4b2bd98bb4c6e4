// The application's directories.
//
// Three values are decided once, as the process starts and before any other
// thread exists, and never change afterwards:
//   AppDir         the executable's folder: install markers, read-only seed assets
//   DataDir        the writable data folder; every data file lives below it
//   LegacyDataDir  where older versions kept their data ("Norvikan" in the
//                  user's roaming folder); empty when there is none
// Every path of the program is derived from them on demand.
//
// The entry calls InitDirs first, with the argument list and the environment
// as values (DirsInput::ForCurrentProcess), so that tests can drive every
// resolution rule without touching the real process. Tests and tools that
// only need a data folder set it with SetDataDir.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/sys/environment.h"

namespace tev {

struct Dirs {
  std::filesystem::path appDir;
  std::filesystem::path dataDir;
  std::filesystem::path legacyDataDir;
  bool lite = false;  // started with --native-lite
};

// Everything the resolution rules look at.
struct DirsInput {
  std::vector<std::string> args;  // UTF-8, program name first
  sys::Environment env;
  std::filesystem::path executable;  // empty when unknown
  std::filesystem::path workingDir;  // empty when unknown
  std::filesystem::path tempDir;     // the system's temporary folder; empty when unknown

  static DirsInput ForCurrentProcess(int argc, char** argv);
};

// Applies the rules. Fails only in the lite mode when the user's local
// application-data folder is unknown: "native data directory unavailable".
Result<Dirs> ResolveDirs(const DirsInput& in);

// Takes and keeps, for the life of the process, the exclusive owner lock of
// a data directory.
using OwnerLockFn = std::function<Status(const std::filesystem::path& dataDir)>;

// Publishes `dirs`, takes the owner lock in the lite mode (failure: "data
// directory is already in use or inaccessible"; an empty `lockDataDir`
// counts as a failure) and creates the data directory's skeleton.
Status ApplyDirs(const Dirs& dirs, const OwnerLockFn& lockDataDir);

// ResolveDirs then ApplyDirs; on failure prints the error's text on standard
// error and ends the process with exit code 1.
void InitDirs(const DirsInput& in, const OwnerLockFn& lockDataDir);

std::filesystem::path AppDir();
std::filesystem::path DataDir();
std::filesystem::path LegacyDataDir();

void SetDirs(Dirs dirs);
// Sets the data directory alone (tests and tools).
void SetDataDir(std::filesystem::path dir);

// Creates the data directory and its standard folders, ignoring failures:
// profiles, Subscriptions, Settings, runtime, core/bin, logs, updates, backups.
void CreateDataSkeleton(const std::filesystem::path& dataDir);

// DataDir/runtime/config.yaml, the configuration given to the core.
std::filesystem::path GetRuntimeConfigPath();
// DataDir/runtime/clash.pid.
std::filesystem::path GetPidFilePath();
// LegacyDataDir/core/bin, or DataDir/core/bin when there is no legacy folder.
std::filesystem::path GetLegacyDataCoreBinDir();
// True when the installer left install-profile.json or .installed in AppDir.
bool IsPackagedInstall();

// Lexical cleaning: repeated separators, "." and ".." elements and a
// trailing separator removed; an empty path becomes ".". Never made absolute.
std::filesystem::path CleanPath(const std::filesystem::path& p);

namespace detail {
// Replaces $NAME and ${NAME} by the variable's value (empty when undefined).
// A name is ASCII letters, digits and "_"; in braces, anything up to "}".
// A "$" that starts no reference, and an unclosed "${", stay as written.
std::string ExpandDollarVars(std::string_view text, const sys::Environment& env);
}  // namespace detail

}  // namespace tev
