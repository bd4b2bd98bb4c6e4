/*
 * Tests for Environment, a set of name/value pairs that can be read, changed and listed as
 * NAME=value entries. Also tested are the cache and config folder rules built on it, and the path
 * of the running program. The folder functions take an Environment rather than reading the process
 * directly, so each XDG case is a literal table row.
 */
#include "core/sys/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tev::sys {
namespace {

namespace fs = std::filesystem;

TEST(Environment, ValuesAndNames) {
  // A name given twice keeps its last value, so A reads "2".
  Environment env{{"A", "1"}, {"EMPTY", ""}, {"A", "2"}};
  EXPECT_EQ(env.Get("A"), "2");
  EXPECT_EQ(env.Get("EMPTY"), "") << "an empty value is still defined";
  EXPECT_EQ(env.Get("MISSING"), std::nullopt);
  // Windows ignores the case of names; POSIX does not.
  EXPECT_EQ(env.Get("a").has_value(), EnvNamesIgnoreCase());
  env.Unset("A");
  EXPECT_EQ(env.Get("A"), std::nullopt);
  // Only the name is split off, so a value may itself contain '='.
  env.Set("B", "x=y");
  // After A is removed and B is set, the entries list EMPTY first and then B. An empty value still
  // yields "EMPTY=".
  EXPECT_EQ(env.Entries(), (std::vector<std::string>{"EMPTY=", "B=x=y"}));
}

#ifndef _WIN32
TEST(Environment, CurrentSeesTheProcessEnvironment) {
  ASSERT_EQ(::setenv("TEV_ENV_PROBE", "probe=value", 1), 0);
  // Current() is called again after unsetenv and no longer sees the name, so it reads the live
  // process environment on each call.
  EXPECT_EQ(Environment::Current().Get("TEV_ENV_PROBE"), "probe=value");
  ::unsetenv("TEV_ENV_PROBE");
  EXPECT_EQ(Environment::Current().Get("TEV_ENV_PROBE"), std::nullopt);
}

// An absolute XDG_CACHE_HOME or XDG_CONFIG_HOME is used as it is. A relative one is ignored in
// favour of $HOME/.cache or $HOME/.config. An empty HOME counts as undefined. With only
// XDG_CACHE_HOME set, the cache folder resolves but the config folder fails.
TEST(UserFolders, XdgRules) {
  struct Case {
    const char* name;
    Environment env;
    const char* cache;   // nullptr: an error
    const char* config;  // nullptr: an error
  } cases[] = {
      {"home_only", {{"HOME", "/home/u"}}, "/home/u/.cache", "/home/u/.config"},
      {"xdg_absolute",
       {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_CONFIG_HOME", "/k"}},
       "/c",
       "/k"},
      {"xdg_relative_ignored",
       {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "c"}, {"XDG_CONFIG_HOME", "k"}},
       "/home/u/.cache",
       "/home/u/.config"},
      {"xdg_without_home", {{"XDG_CACHE_HOME", "/c"}}, "/c", nullptr},
      {"nothing", {}, nullptr, nullptr},
      {"empty_home", {{"HOME", ""}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = UserCacheDir(c.env);
    auto config = UserConfigDir(c.env);
    if (c.cache) {
      ASSERT_TRUE(cache);
      EXPECT_EQ(*cache, fs::path(c.cache));
    } else {
      ASSERT_FALSE(cache);
      // Only the cache error text is checked word for word. For config, the tests check only that
      // it fails.
      EXPECT_EQ(cache.error().Text(), "neither $XDG_CACHE_HOME nor $HOME are defined");
    }
    if (c.config) {
      ASSERT_TRUE(config);
      EXPECT_EQ(*config, fs::path(c.config));
    } else {
      EXPECT_FALSE(config);
    }
  }
}

#endif  // _WIN32

TEST(ExecutablePath, IsThisTestProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_TRUE(exe->is_absolute());
  // The tests are built into a program whose stem is test_sys, so the path must point at that file
  // and must be absolute.
  EXPECT_EQ(exe->stem(), "test_sys");
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

}  // namespace
}  // namespace tev::sys
