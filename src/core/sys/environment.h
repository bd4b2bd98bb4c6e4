// The process environment as a value, and the per-user folders derived from
// it.
//
// Code that decides something from environment variables takes an
// Environment instead of reading the process's own, so that tests can drive
// every rule without touching the real environment. Variable names follow
// the platform: Windows ignores their case, POSIX does not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tev::sys {

class Environment {
 public:
  Environment() = default;
  // Later entries of the same name replace earlier ones.
  Environment(std::initializer_list<std::pair<std::string, std::string>> vars);

  // A snapshot of this process's environment, decoded as UTF-8.
  static Environment Current();

  // The variable's value, or nothing when it is not defined (an empty value
  // is defined).
  std::optional<std::string> Get(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);

  // "NAME=value" entries, for starting a child process with this environment.
  std::vector<std::string> Entries() const;

 private:
  std::vector<std::pair<std::string, std::string>>::iterator find(std::string_view name);
  std::vector<std::pair<std::string, std::string>> vars_;
};

// True where environment variable names ignore letter case (Windows).
bool EnvNamesIgnoreCase();
// True where the file system compares path names ignoring case (Windows).
bool PathsIgnoreCase();

// The user's folder for cached data: %LocalAppData% on Windows; on POSIX
// $XDG_CACHE_HOME when it is an absolute path, otherwise $HOME/.cache.
Result<std::filesystem::path> UserCacheDir(const Environment& env);
// The user's folder for configuration: %AppData% on Windows; on POSIX
// $XDG_CONFIG_HOME when it is an absolute path, otherwise $HOME/.config.
Result<std::filesystem::path> UserConfigDir(const Environment& env);

// The full path of the running executable.
Result<std::filesystem::path> ExecutablePath();

// The program's arguments as UTF-8, program name first. On Windows they are
// read from the wide command line (argc/argv there are in the ANSI code
// page); elsewhere they are argv as given.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace tev::sys
