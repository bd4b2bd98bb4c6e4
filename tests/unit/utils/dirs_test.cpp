/*
 * Checks how the program finds its application, data and legacy directories. ResolveDirs turns a
 * DirsInput (arguments, environment, executable, working and temporary folders) into a Dirs value
 * without touching the real process. ApplyDirs and SetDirs then publish that value to the global
 * getters such as DataDir, and ApplyDirs also creates the folders. Because those getters are
 * process-wide, each test that reads them sets them first. On POSIX the last tests run the dirs
 * child as a real process, checking InitDirs with a true command line, an exact environment and
 * the owner lock.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/utils/paths.h"
#include "support/process.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tev {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteText;

// A machine laid out in a temporary folder: the program in <root>/app, the
// user's home in <root>/home, the system's temporary folder elsewhere.
class DirsRules : public ::testing::Test {
 protected:
  // The arguments always begin with the program name, and the environment holds only HOME. The cwd
  // and systemp folders are named but not created.
  DirsInput input(std::vector<std::string> extraArgs = {}) {
    DirsInput in;
    in.args = {"tevrolan"};
    in.args.insert(in.args.end(), extraArgs.begin(), extraArgs.end());
    in.env = sys::Environment{{"HOME", home().string()}};
    in.executable = app() / "tevrolan";
    in.workingDir = root_ / "cwd";
    in.tempDir = root_ / "systemp";
    return in;
  }
  fs::path app() const { return root_ / "app"; }
  fs::path home() const { return root_ / "home"; }
  TempDir root_;
};

#ifndef _WIN32
// One data-directory case. The table lists the sources in the order they are tried: the --data-dir
// argument, NORVIKAN_DATA_DIR, install-profile.json, the .portable marker, the user cache folder,
// and finally <app>/data.
struct DataDirCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;     // set (an empty value is set, too)
  std::optional<std::string> installProfile;  // AppDir/install-profile.json
  bool portableMarker = false;                // AppDir/.portable
  bool noHome = false;                        // HOME unset
  std::string want;                           // "@app", "@home" and "@root" stand for those folders
};

// Only the first occurrence of each tag is replaced, which is enough because each expected value
// holds at most one tag.
std::string expand(std::string want, const fs::path& root, const fs::path& app,
                   const fs::path& home) {
  for (auto [tag, p] :
       {std::pair{"@app", app}, std::pair{"@home", home}, std::pair{"@root", root}}) {
    if (auto pos = want.find(tag); pos != std::string::npos)
      want.replace(pos, std::string(tag).size(), p.string());
  }
  return want;
}

// The rules with the POSIX user folders ($HOME, XDG) and "/" paths.
TEST_F(DirsRules, DataDirectoryRulesInOrder) {
  // Uses both the $NAME and the ${NAME} forms. Those are the only forms that expand; "%Name%"
  // stays literal, as a later case shows.
  const std::string stdProfile = R"({"mode":"standard","dataDir":"$LocalAppData/Tev/${SUB}/x"})";
  // Every chosen value is trimmed and then cleaned lexically. An empty "--data-dir=" moves on to
  // the environment. A blank value ends the argument scan, so the later "/later" is never seen. A
  // "--data-dir" with nothing after it is skipped. When a profile expands to nothing, has a blank
  // or wrong-typed dataDir, is invalid JSON or has an unknown mode, the next rule applies. A
  // portable profile wins over the .portable marker. A relative XDG_CACHE_HOME is ignored.
  DataDirCase cases[] = {
      {"arg_separate",
       {"--data-dir", "/d/one"},
       {{"NORVIKAN_DATA_DIR", "/env"}},
       {},
       false,
       false,
       "/d/one"},
      {"arg_equals",
       {"--data-dir=/d/two"},
       {{"NORVIKAN_DATA_DIR", "/env"}},
       {},
       false,
       false,
       "/d/two"},
      {"arg_trimmed_and_cleaned",
       {"--data-dir", "  /d//a/./b/../c/  "},
       {},
       {},
       false,
       false,
       "/d/a/c"},
      {"arg_relative_stays_relative", {"--data-dir=rel/./x/"}, {}, {}, false, false, "rel/x"},
      {"arg_first_wins",
       {"--data-dir=/first", "--data-dir", "/second"},
       {},
       {},
       false,
       false,
       "/first"},
      {"arg_equals_empty_falls_to_env",
       {"--data-dir="},
       {{"NORVIKAN_DATA_DIR", " /env/dir "}},
       {},
       false,
       false,
       "/env/dir"},
      {"arg_blank_stops_the_scan",
       {"--data-dir=  ", "--data-dir", "/later"},
       {{"NORVIKAN_DATA_DIR", "/env"}},
       {},
       false,
       false,
       "/env"},
      {"arg_last_is_passed_over",
       {"--data-dir"},
       {{"NORVIKAN_DATA_DIR", "/env"}},
       {},
       false,
       false,
       "/env"},
      {"env_blank_falls_to_profile",
       {},
       {{"NORVIKAN_DATA_DIR", "  "}},
       R"({"mode":"portable","dataDir":"/p"})",
       false,
       false,
       "/p"},
      {"profile_portable",
       {},
       {},
       R"({"mode":"portable","dataDir":" /p/d/ "})",
       true,
       false,
       "/p/d"},
      {"profile_self_contained",
       {},
       {},
       R"({"mode":"self-contained","dataDir":"/s/d","appDir":"/x","createdBy":"setup"})",
       false,
       false,
       "/s/d"},
      {"profile_standard_expands_both_forms",
       {},
       {{"LocalAppData", "/local"}, {"SUB", "sub"}},
       stdProfile,
       false,
       false,
       "/local/Tev/sub/x"},
      {"profile_standard_undefined_is_empty",
       {},
       {{"LocalAppData", "/local"}},
       stdProfile,
       false,
       false,
       "/local/Tev/x"},
      {"profile_standard_percent_stays",
       {},
       {},
       R"({"mode":"standard","dataDir":"%LocalAppData%/./Tev"})",
       false,
       false,
       "%LocalAppData%/Tev"},
      {"profile_standard_empty_expansion_falls_through",
       {},
       {},
       R"({"mode":"standard","dataDir":"$NOPE"})",
       false,
       false,
       "@home/.cache/Norvikan"},
      {"profile_unknown_mode",
       {},
       {},
       R"({"mode":"custom","dataDir":"/u"})",
       true,
       false,
       "@app/data"},
      {"profile_blank_data_dir",
       {},
       {},
       R"({"mode":"portable","dataDir":"  "})",
       false,
       false,
       "@home/.cache/Norvikan"},
      {"profile_invalid_json",
       {},
       {},
       R"({"mode":"portable","dataDir":)",
       false,
       false,
       "@home/.cache/Norvikan"},
      {"profile_wrong_type",
       {},
       {},
       R"({"mode":"portable","dataDir":7})",
       false,
       false,
       "@home/.cache/Norvikan"},
      {"portable_marker", {}, {}, {}, true, false, "@app/data"},
      {"user_cache_folder", {}, {}, {}, false, false, "@home/.cache/Norvikan"},
      {"xdg_cache_home",
       {},
       {{"XDG_CACHE_HOME", "/xdg/cache"}},
       {},
       false,
       false,
       "/xdg/cache/Norvikan"},
      {"xdg_cache_home_relative_is_ignored",
       {},
       {{"XDG_CACHE_HOME", "rel"}},
       {},
       false,
       false,
       "@home/.cache/Norvikan"},
      {"no_user_folder_falls_back", {}, {}, {}, false, true, "@app/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so a profile or marker written by one case cannot change the
    // result of the next.
    TempDir fresh;
    fs::create_directories(fresh / "app");
    // Built by hand rather than with input(), so that HOME can be left out and the environment
    // holds only the case's variables. workingDir stays empty here.
    DirsInput in;
    in.args = {"tevrolan"};
    in.args.insert(in.args.end(), c.args.begin(), c.args.end());
    if (!c.noHome) in.env.Set("HOME", (fresh / "home").string());
    for (const auto& [k, v] : c.env) in.env.Set(k, v);
    in.executable = fresh / "app" / "tevrolan";
    in.tempDir = fresh / "systemp";
    if (c.installProfile) WriteText(fresh / "app" / "install-profile.json", *c.installProfile);
    if (c.portableMarker) WriteText(fresh / "app" / ".portable", "");
    auto d = ResolveDirs(in);
    // Resolution is expected to succeed in every case, even without HOME, because <app>/data is
    // always there as the fallback.
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->dataDir.string(), expand(c.want, fresh.path(), fresh / "app", fresh / "home"));
    // No case passes --native-lite, so lite must stay off.
    EXPECT_FALSE(d->lite);
  }
}

// Lite mode ignores --data-dir and takes <home>/.cache/Tevrolan.Lite, with no legacy folder.
// Unlike the normal rules, it has no <app>/data fallback, so without HOME it fails.
TEST_F(DirsRules, LiteModeUsesItsOwnFolderAndHasNoLegacy) {
  auto d = ResolveDirs(input({"--data-dir=/ignored", "--native-lite"}));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->lite);
  EXPECT_EQ(d->dataDir, home() / ".cache" / "Tevrolan.Lite");
  EXPECT_TRUE(d->legacyDataDir.empty());

  DirsInput noHome = input({"--native-lite"});
  noHome.env.Unset("HOME");
  auto failed = ResolveDirs(noHome);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "native data directory unavailable");

  // Only arguments after the program name count.
  DirsInput asProgram = input();
  // The first argument is taken as the program name, so "--native-lite" in that place does not
  // turn lite mode on.
  asProgram.args = {"--native-lite"};
  EXPECT_FALSE(ResolveDirs(asProgram)->lite);
}

// The legacy folder is Norvikan under XDG_CONFIG_HOME, or under <home>/.config otherwise. Without
// HOME it is empty, while ResolveDirs itself still succeeds.
TEST_F(DirsRules, LegacyDirectoryIsTheRoamingFolder) {
  EXPECT_EQ(ResolveDirs(input())->legacyDataDir, home() / ".config" / "Norvikan");
  DirsInput xdg = input();
  xdg.env.Set("XDG_CONFIG_HOME", "/xdg/config");
  EXPECT_EQ(ResolveDirs(xdg)->legacyDataDir, fs::path("/xdg/config/Norvikan"));
  DirsInput none = input();
  none.env.Unset("HOME");
  EXPECT_TRUE(ResolveDirs(none)->legacyDataDir.empty());
}

#endif  // _WIN32

// The application folder is normally the executable's folder. When that folder is build/bin, the
// answer is two levels up, so proj/build/bin/tevrolan gives proj, but out/bin is kept as it is. An
// executable below the system temporary folder falls back to the working folder, and the build/bin
// rule applies to that as well. The "below" test compares whole path parts, so systempfoo is not
// inside systemp.
TEST_F(DirsRules, ApplicationDirectory) {
  struct Case {
    const char* name;
    fs::path executable;  // relative to root; empty: unknown
    fs::path workingDir;  // relative to root
    fs::path want;        // relative to root; "." stays "."
  } cases[] = {
      {"next_to_the_executable", "app/tevrolan", "cwd", "app"},
      {"development_build_bin", "proj/build/bin/tevrolan", "cwd", "proj"},
      {"bin_without_build", "proj/out/bin/tevrolan", "cwd", "proj/out/bin"},
      {"unknown_executable", "", "cwd", "."},
      {"run_from_temporary_folder_uses_working_dir", "systemp/go-build1/exe/tevrolan", "proj",
       "proj"},
      {"temporary_run_in_build_bin", "systemp/x/tevrolan", "proj/build/bin", "proj"},
      {"name_prefix_is_not_below", "systempfoo/tevrolan", "cwd", "systempfoo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirsInput in = input();
    // An empty executable stays empty instead of becoming root_, which stands for an executable
    // whose location is unknown.
    in.executable = c.executable.empty() ? fs::path() : root_ / c.executable;
    in.workingDir = root_ / c.workingDir;
    // "." is the expected answer when the executable is unknown, and it is not made relative to
    // root_.
    fs::path want = c.want == "." ? fs::path(".") : root_ / c.want;
    EXPECT_EQ(ResolveDirs(in)->appDir, want);
  }
}

// $NAME takes a run of name characters, while ${...} takes everything up to the closing brace,
// such as "ProgramFiles(x86)". An undefined name expands to nothing. A "$" that is not followed by
// a name, and an open or empty brace, are kept as written. In "$$A" the first "$" is followed by
// "$", so it stays, and the second expands: "$1".
TEST(ExpandDollarVars, ReferenceForms) {
  sys::Environment env{{"A", "1"}, {"LONG_NAME", "two"}, {"ProgramFiles(x86)", "pf"}};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"$A/x", "1/x"},
      {"${A}x", "1x"},
      {"$LONG_NAME-$A", "two-1"},
      {"${ProgramFiles(x86)}/T", "pf/T"},
      {"$UNDEFINED/x", "/x"},
      {"%A%", "%A%"},
      {"cost$", "cost$"},
      {"$-x", "$-x"},
      {"${A", "${A"},
      {"${}", "${}"},
      {"$$A", "$1"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ExpandDollarVars(c.in, env), c.want) << c.in;
}

#ifndef _WIN32
// Empty becomes ".", and trailing slashes go. A ".." directly under the root is dropped, while a
// leading ".." of a relative path is kept.
TEST(CleanPath, LikeALexicalClean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},        {"a/b/", "a/b"}, {"/a//b/./c/..", "/a/b"},
               {"../x", "../x"}, {"a/..", "."},   {"/", "/"},
               {"/..", "/"},     {"./a", "a"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in).string(), c.want) << c.in;
}
#endif  // _WIN32

// Without lite mode the lock callback is never used. The derived paths are fixed names below the
// published folders.
TEST(ApplyDirs, CreatesTheSkeletonAndPublishesTheValues) {
  TempDir root;
  Dirs d{root / "app", root / "data", root / "legacy", false};
  bool lockCalled = false;
  ASSERT_TRUE(ApplyDirs(d, [&](const fs::path&) -> Status {
    lockCalled = true;
    return {};
  }));
  EXPECT_FALSE(lockCalled) << "only the lite mode takes the owner lock";
  for (const char* f : {"profiles", "Subscriptions", "Settings", "runtime", "core/bin", "logs",
                        "updates", "backups"}) {
    EXPECT_TRUE(fs::is_directory(root / "data" / f)) << f;
  }
  EXPECT_EQ(DataDir(), root / "data");
  EXPECT_EQ(AppDir(), root / "app");
  EXPECT_EQ(LegacyDataDir(), root / "legacy");
  EXPECT_EQ(GetRuntimeConfigPath(), root / "data" / "runtime" / "config.yaml");
  EXPECT_EQ(GetPidFilePath(), root / "data" / "runtime" / "clash.pid");
  EXPECT_EQ(GetLegacyDataCoreBinDir(), root / "legacy" / "core" / "bin");
  // SetDirs replaces the published values directly. With an empty legacy folder, the legacy
  // core/bin path falls back to <data>/core/bin.
  SetDirs(Dirs{root / "app", root / "data", {}, false});
  EXPECT_EQ(GetLegacyDataCoreBinDir(), root / "data" / "core" / "bin");
}

// In lite mode the lock is taken on the data folder before anything is created. A refused lock
// gives a fixed message and no skeleton, and a null lock callback is also refused.
TEST(ApplyDirs, LiteModeNeedsTheOwnerLock) {
  TempDir root;
  Dirs d{root / "app", root / "lite", {}, true};
  fs::path locked;
  ASSERT_TRUE(ApplyDirs(d, [&](const fs::path& dir) -> Status {
    locked = dir;
    return {};
  }));
  EXPECT_EQ(locked, root / "lite");

  TempDir other;
  Dirs busy{other / "app", other / "lite", {}, true};
  auto s = ApplyDirs(busy, [](const fs::path&) -> Status { return Fail("locked"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "data directory is already in use or inaccessible");
  EXPECT_FALSE(fs::exists(other / "lite" / "Settings")) << "no skeleton without the lock";
  EXPECT_FALSE(ApplyDirs(busy, nullptr));
}

TEST(PackagedInstall, EitherMarker) {
  // The empty marker is the no-marker case, which must report false.
  for (const char* marker : {"", "install-profile.json", ".installed"}) {
    TempDir root;
    if (*marker) WriteText(root / marker, "{}");
    // IsPackagedInstall looks in the published AppDir, so the folders are published first for each
    // marker.
    SetDirs(Dirs{root.path(), root / "data", {}, false});
    EXPECT_EQ(IsPackagedInstall(), *marker != '\0') << marker;
  }
}

#ifdef _WIN32
// On Windows the data folder comes from LOCALAPPDATA, the legacy folder from APPDATA, and lite
// mode uses Tevrolan.Lite under the local folder. Lite resolution is expected to fail once
// LocalAppData is unset.
TEST(DirsRulesWindows, LocalAndRoamingApplicationData) {
  TempDir root;
  DirsInput in;
  in.args = {"Tevrolan.exe"};
  in.env = sys::Environment{{"LOCALAPPDATA", PathToUtf8(root / "Local")},
                            {"APPDATA", PathToUtf8(root / "Roaming")}};
  in.executable = root / "app" / "Tevrolan.exe";
  in.tempDir = root / "systemp";
  auto d = ResolveDirs(in);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dataDir, root / "Local" / "Norvikan");
  EXPECT_EQ(d->legacyDataDir, root / "Roaming" / "Norvikan");
  EXPECT_EQ(d->appDir, root / "app");

  WriteText(root / "app" / "install-profile.json",
            R"({"mode":"standard","dataDir":"$LocalAppData\\Tev"})");
  EXPECT_EQ(ResolveDirs(in)->dataDir, root / "Local" / "Tev");
  WriteText(root / "app" / "install-profile.json",
            R"({"mode":"standard","dataDir":"%LOCALAPPDATA%\\.\\Tev"})");
  EXPECT_EQ(ResolveDirs(in)->dataDir, std::filesystem::path("%LOCALAPPDATA%\\Tev"));
  std::filesystem::remove(root / "app" / "install-profile.json");

  in.args.push_back("--native-lite");
  EXPECT_EQ(ResolveDirs(in)->dataDir, root / "Local" / "Tevrolan.Lite");
  EXPECT_TRUE(ResolveDirs(in)->legacyDataDir.empty());
  in.env.Unset("LocalAppData");
  EXPECT_FALSE(ResolveDirs(in));
}
#endif  // _WIN32

#ifndef _WIN32
// ---- the real start of a process -------------------------------------------

struct ChildDirs {
  test::ChildRun run;
  nlohmann::json dirs;
};

// Runs the child with exactly `env`, nothing of this process's environment.
ChildDirs runDirsChild(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  // TEV_DIRS_CHILD is the path of the dirs child program, given by the build.
  std::vector<std::string> argv{TEV_DIRS_CHILD};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildDirs c{test::RunToEnd({.argv = argv, .env = env, .cwd = {}}, test::ChildProcess::Env::Exact),
              nullptr};
  // The output is parsed without exceptions, so bad output becomes a discarded value instead of
  // throwing. It is parsed only after a clean exit, because only then does the child print JSON.
  if (c.run.exitCode == 0) c.dirs = nlohmann::json::parse(c.run.out, nullptr, false);
  return c;
}

TEST(InitDirsProcess, LiteModeWithoutAUserFolderExitsWithCodeOne) {
  // With PATH alone there is no HOME, so lite mode cannot resolve: the child must exit with code
  // 1, print only the error on standard error and write nothing to standard output.
  auto c = runDirsChild({"--native-lite"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(c.run.exitCode, 1);
  EXPECT_EQ(c.run.err, "native data directory unavailable\n");
  EXPECT_EQ(c.run.out, "");
}

TEST(InitDirsProcess, LiteModeHoldsTheOwnerLockForItsLife) {
  TempDir home;
  std::pair<std::string, std::string> homeVar{"HOME", home.path().string()};
  // The first run creates the lite folder, its skeleton and the lock file, and it releases the
  // lock when it exits.
  auto first = runDirsChild({"--native-lite"}, {homeVar});
  ASSERT_EQ(first.run.exitCode, 0) << first.run.err;
  fs::path lite = home / ".cache" / "Tevrolan.Lite";
  EXPECT_EQ(first.dirs["dataDir"], lite.string());
  EXPECT_EQ(first.dirs["legacyDataDir"], "");
  EXPECT_TRUE(fs::is_directory(lite / "core" / "bin"));

  // Another copy holds the lock: this one must refuse to start.
  int fd = ::open((lite / ".owner.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto second = runDirsChild({"--native-lite"}, {homeVar});
  ::close(fd);
  EXPECT_EQ(second.run.exitCode, 1);
  EXPECT_EQ(second.run.err, "data directory is already in use or inaccessible\n");
}

TEST(InitDirsProcess, CommandLineAndEnvironmentOfTheProcess) {
  TempDir root;
  std::pair<std::string, std::string> homeVar{"HOME", (root / "home").string()};
  // The argument wins over NORVIKAN_DATA_DIR when both are given; the second run shows the
  // variable being used when there is no argument.
  auto byArg = runDirsChild({"--data-dir=" + (root / "a").string()},
                            {homeVar, {"NORVIKAN_DATA_DIR", (root / "b").string()}});
  ASSERT_EQ(byArg.run.exitCode, 0) << byArg.run.err;
  EXPECT_EQ(byArg.dirs["dataDir"], (root / "a").string());
  EXPECT_EQ(byArg.dirs["legacyDataDir"], (root / "home" / ".config" / "Norvikan").string());
  // The child resolves its application folder from its own executable, so the answer is the folder
  // that holds the child program.
  EXPECT_EQ(byArg.dirs["appDir"], fs::path(TEV_DIRS_CHILD).parent_path().string());
  EXPECT_TRUE(fs::is_directory(root / "a" / "Subscriptions"));

  auto byEnv = runDirsChild({}, {homeVar, {"NORVIKAN_DATA_DIR", (root / "b").string()}});
  ASSERT_EQ(byEnv.run.exitCode, 0) << byEnv.run.err;
  EXPECT_EQ(byEnv.dirs["dataDir"], (root / "b").string());
  EXPECT_TRUE(fs::is_directory(root / "b" / "runtime"));
}

#endif  // _WIN32

}  // namespace
}  // namespace tev
