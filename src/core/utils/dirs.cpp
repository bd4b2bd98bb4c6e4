// The rules that decide AppDir, DataDir and LegacyDataDir at start.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace tev {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLiteFlag = "--native-lite";
constexpr std::string_view kDataDirFlag = "--data-dir";
constexpr std::string_view kDataDirEnv = "NORVIKAN_DATA_DIR";
constexpr std::string_view kDataFolder = "Norvikan";
constexpr std::string_view kLiteFolder = "Tevrolan.Lite";

bool isLite(const std::vector<std::string>& args) {
  // Index 0 is skipped as the program itself; the flag counts anywhere after it and takes no
  // value.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kLiteFlag) return true;
  }
  return false;
}

bool sameName(const fs::path& a, const fs::path& b) {
  std::string x = PathToUtf8(a), y = PathToUtf8(b);
  // Elements compare as UTF-8 text, ASCII case folded where the platform's paths ignore case.
  return sys::PathsIgnoreCase() ? EqualFoldASCII(x, y) : x == y;
}

// True when `dir` lies at or below `root`, element by element.
bool isBelow(const fs::path& dir, const fs::path& root) {
  fs::path d = CleanPath(dir), r = CleanPath(root);
  auto di = d.begin();
  // Walks both cleaned paths in step; if dir runs out first it is shorter than root. /tmp/a/b is
  // below /tmp; /tmp is not below /tmp/a.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++di) {
    if (di == d.end() || !sameName(*di, *ri)) return false;
  }
  return true;
}

// A program that a build tool compiled into the temporary folder and ran at
// once is a development run: its own folder is throw-away, so the project
// folder it was started from stands in for the application directory. An
// installed copy never lives below the temporary folder.
bool isDevelopmentRun(const DirsInput& in) {
  // A relative or missing path cannot be compared with the temporary folder, so it never counts as
  // a development run.
  if (in.executable.empty() || in.tempDir.empty() || !in.executable.is_absolute()) return false;
  return isBelow(in.executable.parent_path(), in.tempDir);
}

fs::path resolveAppDir(const DirsInput& in) {
  fs::path candidate = in.executable.empty() ? fs::path(".") : in.executable.parent_path();
  if (isDevelopmentRun(in) && !in.workingDir.empty()) candidate = in.workingDir;
  candidate = CleanPath(candidate);
  // A development build's programs land in <project>/build/bin.
  fs::path parent = candidate.parent_path();
  // For example /home/u/proj/build/bin becomes /home/u/proj; a bin folder under any other parent
  // stays as it is.
  if (candidate.filename() == "bin" && parent.filename() == "build") return parent.parent_path();
  return candidate;
}

std::optional<fs::path> cleanedValue(std::string_view raw) {
  // Surrounding spaces are trimmed; an all-space value counts as absent, so the next rule applies.
  std::string v(TrimSpace(raw));
  if (v.empty()) return std::nullopt;
  return CleanPath(PathFromUtf8(v));
}

std::optional<fs::path> parseDataDirArg(const std::vector<std::string>& args) {
  std::string prefix = std::string(kDataDirFlag) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Both "--data-dir PATH" and "--data-dir=PATH" are read, and the first occurrence wins; a
    // trailing --data-dir with no value is passed over, and a blank value ends the search as
    // absent.
    if (args[i] == kDataDirFlag && i + 1 < args.size()) return cleanedValue(args[i + 1]);
    if (args[i].starts_with(prefix))
      return cleanedValue(std::string_view(args[i]).substr(prefix.size()));
  }
  return std::nullopt;
}

std::optional<fs::path> fromInstallProfile(const fs::path& appDir, const sys::Environment& env) {
  auto text = ReadFile(appDir / "install-profile.json");
  if (!text) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    // Missing and null members read as empty text and non-strings as nullopt, so only a wrongly
    // typed member fails the check below.
    if (it == doc.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> mode = str("mode"), dataDir = str("dataDir");
  // A field of the wrong type makes the whole profile unreadable.
  if (!mode || !dataDir || !str("appDir") || !str("createdBy")) return std::nullopt;
  if (IsBlank(*dataDir)) return std::nullopt;
  // Portable modes take dataDir as written; standard mode first expands $NAME and ${NAME}; any
  // other mode defers to the next rule.
  if (*mode == "portable" || *mode == "self-contained") return cleanedValue(*dataDir);
  // An expansion that leaves nothing would put the data into whatever folder
  // the program was started from; the next rule decides instead.
  if (*mode == "standard") return cleanedValue(detail::ExpandDollarVars(TrimSpace(*dataDir), env));
  return std::nullopt;
}

fs::path resolveStableDataDir(const DirsInput& in, const fs::path& appDir) {
  // The first rule that yields a path wins: the --data-dir argument, the environment variable, the
  // install profile, a .portable marker beside the program, the user cache folder, and finally
  // data beside the program.
  if (auto v = parseDataDirArg(in.args)) return *v;
  if (auto env = in.env.Get(kDataDirEnv)) {
    if (auto v = cleanedValue(*env)) return *v;
  }
  if (auto v = fromInstallProfile(appDir, in.env)) return *v;
  std::error_code ec;
  // A failed existence check reads as no marker.
  if (fs::exists(appDir / ".portable", ec)) return appDir / "data";
  if (auto cache = sys::UserCacheDir(in.env); cache && !IsBlank(PathToUtf8(*cache))) {
    return *cache / kDataFolder;
  }
  return appDir / "data";
}

fs::path resolveLegacyAppDataDir(const DirsInput& in, bool lite) {
  // Lite runs have no legacy folder; an empty path stands for none.
  if (lite) return {};
  auto config = sys::UserConfigDir(in.env);
  if (!config) return {};
  return *config / kDataFolder;
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

namespace detail {

std::string ExpandDollarVars(std::string_view text, const sys::Environment& env) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i++];
      continue;
    }
    std::string_view name;
    std::size_t end = i + 1;
    // The braced form needs a closing brace and a nonempty name: "${}" and "${A" keep their $ and
    // the rest as text.
    if (text[i + 1] == '{') {
      std::size_t close = text.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2) {
        name = text.substr(i + 2, close - i - 2);
        end = close + 1;
      }
    } else {
      while (end < text.size() && isNameChar(text[end])) ++end;
      // An unbraced name is the longest run of letters, digits and underscores: "$HOME/x" with
      // HOME=/h gives "/h/x".
      name = text.substr(i + 1, end - i - 1);
    }
    if (name.empty()) {
      out += text[i++];
      continue;
    }
    // Unset variables expand to nothing.
    out += env.Get(name).value_or("");
    i = end;
  }
  return out;
}

}  // namespace detail

DirsInput DirsInput::ForCurrentProcess(int argc, char** argv) {
  DirsInput in;
  in.args = sys::CommandLineArgs(argc, argv);
  in.env = sys::Environment::Current();
  if (auto exe = sys::ExecutablePath()) in.executable = *exe;
  std::error_code ec;
  // An unavailable working or temporary folder is left empty, which turns off the development-run
  // check.
  in.workingDir = fs::current_path(ec);
  if (ec) in.workingDir.clear();
  in.tempDir = fs::temp_directory_path(ec);
  if (ec) in.tempDir.clear();
  return in;
}

Result<Dirs> ResolveDirs(const DirsInput& in) {
  Dirs d;
  d.lite = isLite(in.args);
  d.appDir = resolveAppDir(in);
  d.legacyDataDir = resolveLegacyAppDataDir(in, d.lite);
  if (d.lite) {
    auto cache = sys::UserCacheDir(in.env);
    // Lite mode always uses the cache folder, ignoring --data-dir, the environment and the
    // profile; without a usable cache folder, resolving fails.
    if (!cache || IsBlank(PathToUtf8(*cache))) return Fail("native data directory unavailable");
    d.dataDir = *cache / kLiteFolder;
  } else {
    d.dataDir = resolveStableDataDir(in, d.appDir);
  }
  return d;
}

Status ApplyDirs(const Dirs& d, const OwnerLockFn& lockDataDir) {
  // The dirs are published before the lock attempt, so they are set even when this call fails.
  SetDirs(d);
  // Lite mode requires a lock on its data folder, and a missing lock function counts as failure;
  // other modes skip the lock.
  if (d.lite && (!lockDataDir || !lockDataDir(d.dataDir))) {
    return Fail("data directory is already in use or inaccessible");
  }
  CreateDataSkeleton(d.dataDir);
  return {};
}

void InitDirs(const DirsInput& in, const OwnerLockFn& lockDataDir) {
  Status s = [&]() -> Status {
    auto d = ResolveDirs(in);
    if (!d) return Fail(d.error());
    return ApplyDirs(*d, lockDataDir);
  }();
  if (!s) {
    // Any failure is printed to standard error and ends the process with status 1, so callers
    // never go on without directories.
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    std::exit(1);
  }
}

}  // namespace tev
