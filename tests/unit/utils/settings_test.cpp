/*
 * Exercises LoadSetting and SaveSetting over a temporary data directory, using Prefs with its
 * nested Limits as a JSON-mapped setting type. Each name maps to Settings/user_<name>.json,
 * written by saves and by normalising loads, and to Settings/default_<name>.json, written by loads
 * from the caller's defaults. A load merges a readable user file over the defaults and rewrites
 * it. When files are damaged it falls back to the default file and then to the caller's value.
 * Name and nil refusals, scalar and list values, and concurrent use are covered too.
 */
#include "core/utils/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/utils/paths.h"
#include "support/test_support.h"

namespace tev {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ReadText;
using test::WriteText;

// Nested so that merging can be checked below the top level; a partial user file must keep the
// default 20 for down.
struct Limits {
  int up = 10;
  int down = 20;
  bool operator==(const Limits&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Limits, up, down)

struct Prefs {
  std::string theme = "dark";
  int port = 7890;
  bool autostart = false;
  std::map<std::string, std::string> services;
  Limits limits;
  bool operator==(const Prefs&) const = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Prefs, theme, port, autostart, services, limits)

class SettingsStore : public ::testing::Test {
 protected:
  // Each test gets a fresh data directory, so files left by one test never feed another.
  void SetUp() override { SetDataDir(dir_.path()); }
  // These paths follow the store's naming: user_ and default_ prefixes under Settings.
  fs::path user(const std::string& name) { return dir_ / "Settings" / ("user_" + name + ".json"); }
  fs::path def(const std::string& name) {
    return dir_ / "Settings" / ("default_" + name + ".json");
  }
  test::TempDir dir_;
};

// With no files, the caller's defaults come back unchanged and no user file appears. The default
// file holds the defaults dumped with a two-space indent, which the port line check confirms.
TEST_F(SettingsStore, FirstLoadReturnsDefaultsAndWritesTheDefaultFile) {
  Prefs defaults;
  defaults.port = 1234;
  EXPECT_EQ(LoadSetting("behavior", defaults), defaults);
  EXPECT_FALSE(fs::exists(user("behavior")));
  EXPECT_EQ(ReadText(def("behavior")), json(defaults).dump(2));
  EXPECT_NE(ReadText(def("behavior")).find("\n  \"port\": 1234"), std::string::npos);
}

// The port is kept, while the missing theme and limits.down are filled in, so limits becomes {1,
// 20}. The unknown legacy key is dropped, and the user file is rewritten byte for byte as the
// merged value dumped with indent 2.
TEST_F(SettingsStore, UserFileGainsMissingKeysAndLosesUnknownOnes) {
  WriteText(user("behavior"), R"({"port": 9000, "legacy": true, "limits": {"up": 1}})");
  Prefs got = LoadSetting("behavior", Prefs{});
  EXPECT_EQ(got.port, 9000);
  EXPECT_EQ(got.theme, "dark");
  EXPECT_EQ(got.limits, (Limits{1, 20}));  // nested defaults survive too
  json rewritten = json::parse(ReadText(user("behavior")));
  EXPECT_FALSE(rewritten.contains("legacy"));
  EXPECT_EQ(rewritten["theme"], "dark");
  EXPECT_EQ(rewritten["limits"]["down"], 20);
  EXPECT_EQ(ReadText(user("behavior")), json(got).dump(2));
}

// A JSON null counts as absent: theme keeps dark, while the real port value overrides.
TEST_F(SettingsStore, NullsKeepDefaults) {
  WriteText(user("behavior"), R"({"theme": null, "port": 1})");
  Prefs got = LoadSetting("behavior", Prefs{});
  EXPECT_EQ(got.theme, "dark");
  EXPECT_EQ(got.port, 1);
}

// Each damaged user file, whether truncated, wrongly typed, not an object or unparsable, makes the
// load use the default file, whose port 5555 wins. The user file stays exactly as written until a
// save replaces it, after which the next load reads port 7.
TEST_F(SettingsStore, DamagedUserFileFallsBackAndStaysUntouchedUntilSave) {
  struct Case {
    const char* name;
    const char* userText;
  } cases[] = {
      {"truncated", R"({"port": 90)"},
      {"wrong_type", R"({"port": "ninety"})"},
      {"not_an_object", R"([1, 2, 3])"},
      {"garbage", "\x01\x02 not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A distinct name per case keeps the cases from sharing files inside the one fixture
    // directory.
    std::string name = std::string("s_") + c.name;
    WriteText(user(name), c.userText);
    WriteText(def(name), R"({"port": 5555})");
    Prefs got = LoadSetting(name, Prefs{});
    EXPECT_EQ(got.port, 5555);
    EXPECT_EQ(ReadText(user(name)), c.userText);
    // The default file was normalised with the missing keys.
    EXPECT_EQ(json::parse(ReadText(def(name)))["theme"], "dark");

    Prefs saved;
    saved.port = 7;
    ASSERT_TRUE(SaveSetting(name, saved));
    EXPECT_EQ(LoadSetting(name, Prefs{}).port, 7);
  }
}

// When both files are unreadable, the caller's defaults are returned and the user file is left
// alone. The default file is overwritten with the caller's defaults.
TEST_F(SettingsStore, DamagedUserAndDefaultFilesGiveTheCallersDefaults) {
  WriteText(user("dns"), "{");
  WriteText(def("dns"), "also broken");
  Prefs defaults;
  defaults.theme = "light";
  EXPECT_EQ(LoadSetting("dns", defaults), defaults);
  EXPECT_EQ(ReadText(user("dns")), "{");
  EXPECT_EQ(json::parse(ReadText(def("dns"))), json(defaults));
}

// The first load writes the default file; a save may write only the user file, so the default
// file's bytes must not change.
TEST_F(SettingsStore, SaveNeverTouchesTheDefaultFile) {
  LoadSetting("network", Prefs{});
  std::string before = ReadText(def("network"));
  Prefs p;
  p.services["youtube"] = "proxy";
  ASSERT_TRUE(SaveSetting("network", p));
  EXPECT_EQ(ReadText(def("network")), before);
  EXPECT_EQ(json::parse(ReadText(user("network")))["services"]["youtube"], "proxy");
}

// Values that are not objects are stored as plain JSON, so the bool file holds exactly false, and
// an empty vector default round-trips like a filled one.
TEST_F(SettingsStore, ScalarAndListSettings) {
  EXPECT_TRUE(LoadSetting("close_conn_on_switch", true));
  ASSERT_TRUE(SaveSetting("close_conn_on_switch", false));
  EXPECT_FALSE(LoadSetting("close_conn_on_switch", true));
  EXPECT_EQ(ReadText(user("close_conn_on_switch")), "false");

  using Chains = std::vector<std::string>;
  EXPECT_EQ(LoadSetting("proxy_chains", Chains{}), Chains{});
  ASSERT_TRUE(SaveSetting("proxy_chains", Chains{"a", "b"}));
  EXPECT_EQ(LoadSetting("proxy_chains", Chains{}), (Chains{"a", "b"}));
}

// A name that already starts with user_ still gets the prefix, giving
// user_user_desired_state.json.
TEST_F(SettingsStore, DesiredStateNameIsDoubled) {
  ASSERT_TRUE(SaveSetting("user_desired_state", Prefs{}));
  EXPECT_TRUE(fs::exists(dir_ / "Settings" / "user_user_desired_state.json"));
}

// Names with a path separator or .. are refused with a message quoting the name, where the
// backslash appears escaped. The empty name and a bare .. get a message without the name. None may
// create a file outside Settings or user_.json, and an empty optional is refused as nil.
TEST_F(SettingsStore, SaveRefusals) {
  struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"../x", "недопустимое имя файла настроек: \"../x\""},
      {"a/b", "недопустимое имя файла настроек: \"a/b\""},
      {"a\\b", "недопустимое имя файла настроек: \"a\\\\b\""},
      {"", "недопустимое имя файла, доступ отклонён"},
      {"..", "недопустимое имя файла, доступ отклонён"},
  };
  for (const auto& c : cases) {
    auto s = SaveSetting(c.name, Prefs{});
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.want);
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
  EXPECT_FALSE(fs::exists(dir_ / "Settings" / "user_.json"));

  auto nil = SaveSetting("warp_creds", std::optional<Prefs>{});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "setting \"warp_creds\" cannot be nil");
  EXPECT_FALSE(fs::exists(user("warp_creds")));
}

// A refused save leaves the earlier user file byte for byte. A string holding an invalid byte is
// saved with that byte replaced by U+FFFD, which the load returns.
TEST_F(SettingsStore, FailedSaveLeavesPreviousUserFile) {
  ASSERT_TRUE(SaveSetting("tun", Prefs{}));
  std::string before = ReadText(user("tun"));
  // Invalid UTF-8 is replaced, not refused; a nil value is refused.
  EXPECT_FALSE(SaveSetting("tun", std::optional<Prefs>{}));
  EXPECT_EQ(ReadText(user("tun")), before);
  Prefs odd;
  odd.theme = std::string("bad\xff");
  ASSERT_TRUE(SaveSetting("tun", odd));
  EXPECT_EQ(LoadSetting("tun", Prefs{}).theme, "bad\xef\xbf\xbd");
}

// Four threads each alternate 25 saves and 25 loads of one name. Every saved port and the default
// 7890 are non-negative. Afterwards the user file must still parse as JSON.
TEST_F(SettingsStore, ConcurrentLoadsAndSavesKeepFilesValid) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        Prefs p;
        p.port = t * 1000 + i;
        if (i % 2 == 0) {
          EXPECT_TRUE(SaveSetting("behavior", p));
        } else {
          Prefs got = LoadSetting("behavior", Prefs{});
          EXPECT_GE(got.port, 0);
        }
      }
    });
  }
  // Clearing the vector joins every jthread, so the checks below run after all saves have ended.
  threads.clear();
  EXPECT_NO_THROW(json::parse(ReadText(user("behavior"))));
  EXPECT_TRUE(fs::exists(def("behavior")) || fs::exists(user("behavior")));
}

}  // namespace
}  // namespace tev
