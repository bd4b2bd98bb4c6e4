/*
 * The POSIX side of the environment helpers. Names and paths compare case-sensitively, and the
 * environment is copied from environ. The user cache and config folders follow the XDG variables,
 * falling back below $HOME, and the executable path is read from /proc/self/exe.
 */
#include "core/sys/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/format.h"
#include "base/text.h"
#include "core/sys/error_text.h"

extern char** environ;

namespace tev::sys {
namespace {

// An XDG base-directory variable counts only when it holds an absolute path;
// otherwise the folder below $HOME is used.
Result<std::filesystem::path> xdgDir(const Environment& env, std::string_view var,
                                     std::string_view homeSuffix) {
  // An empty or relative value is ignored as if unset; e.g. XDG_CONFIG_HOME=conf falls back to
  // $HOME/.config.
  if (auto v = env.Get(var); v && !v->empty() && v->front() == '/') return PathFromUtf8(*v);
  auto home = env.Get("HOME");
  if (!home || home->empty()) {
    return Fail(Errorf("neither $%s nor $HOME are defined", var));
  }
  return PathFromUtf8(*home) / PathFromUtf8(homeSuffix);
}

}  // namespace

bool EnvNamesIgnoreCase() { return false; }
bool PathsIgnoreCase() { return false; }

Environment Environment::Current() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // Only the first entry of a name is kept when environ holds duplicates; entries without '=' or
    // with an empty name are skipped.
    if (!env.Get(entry.substr(0, eq))) env.Set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

Result<std::filesystem::path> UserCacheDir(const Environment& env) {
  return xdgDir(env, "XDG_CACHE_HOME", ".cache");
}

Result<std::filesystem::path> UserConfigDir(const Environment& env) {
  return xdgDir(env, "XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("executable path: %s", sys::ErrorText(ec)));
  return p;
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  // A null entry becomes an empty string, so the result still has argc elements.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

}  // namespace tev::sys
