/*
 * Exercises the three state stores against a temporary data directory: BehaviorStore's defaults
 * file, its normalisation on load and on save, how it reports a failed write and how it behaves
 * under concurrent saves; DesiredStateStore's files and timestamps, driven by a FakeClock; and the
 * in-memory RuntimeStateStore. Before each test the fixture points the data directory at a fresh
 * folder, so the stores read and write under its Settings subfolder. The tests seed or inspect
 * those JSON files directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/appcore/behavior.h"
#include "core/appcore/state.h"
#include "core/utils/paths.h"
#include "support/test_support.h"

namespace tev::appcore {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ReadText;
using test::WriteText;

class Stores : public ::testing::Test {
 protected:
  // Runs before each test body, so every store the test creates sees this test's own empty folder.
  void SetUp() override { SetDataDir(dir_.path()); }
  fs::path settings(const std::string& file) const { return dir_ / "Settings" / file; }
  test::TempDir dir_;
};

TEST_F(Stores, BehaviorDefaultsAreWrittenOnFirstUse) {
  BehaviorStore store;
  // Open on an empty folder yields the built-in defaults and leaves default_behavior.json behind,
  // which the checks below read back.
  store.Open();
  AppBehavior b = store.Get();
  EXPECT_EQ(b, AppBehavior{});
  EXPECT_TRUE(b.closeToTray);
  EXPECT_EQ(b.subUA, "clash-verge");
  json defaults = json::parse(ReadText(settings("default_behavior.json")));
  EXPECT_EQ(defaults["geoIpLink"], kDefaultGeoIpLink);
  EXPECT_EQ(defaults["asnLink"], kDefaultAsnLink);
  // The defaults file holds 27 keys, so adding or removing a saved behaviour field changes this
  // count.
  EXPECT_EQ(defaults.size(), 27u);
  for (const char* link :
       {kDefaultGeoIpLink, kDefaultGeoSiteLink, kDefaultMmdbLink, kDefaultAsnLink}) {
    EXPECT_TRUE(std::string(link).starts_with("https://github.com/")) << link;
  }
}

TEST_F(Stores, BehaviorIsNormalisedOnLoad) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const AppBehavior&)> check;
  } cases[] = {
      {"interval_zero", R"({"updateInterval": 0})",
       [](const AppBehavior& b) { EXPECT_EQ(b.updateInterval, 1); }},
      {"delay_interval_kept_when_off", R"({"autoDelayTest": false, "autoDelayTestInterval": 0})",
       [](const AppBehavior& b) { EXPECT_EQ(b.autoDelayTestInterval, 0); }},
      {"delay_interval_fixed_when_on", R"({"autoDelayTest": true, "autoDelayTestInterval": -5})",
       [](const AppBehavior& b) { EXPECT_EQ(b.autoDelayTestInterval, 60); }},
      {"long_connection_seconds", R"({"longConnectionMinSeconds": 0})",
       [](const AppBehavior& b) { EXPECT_EQ(b.longConnectionMinSeconds, 60); }},
      {"missing_keys_keep_defaults", R"({"closeToTray": false, "activeMode": "global"})",
       [](const AppBehavior& b) {
         EXPECT_FALSE(b.closeToTray);
         EXPECT_EQ(b.activeMode, "global");
         EXPECT_EQ(b.subUA, "clash-verge");
         EXPECT_TRUE(b.delayRetention);
       }},
      {"missing_close_to_tray_stays_true", R"({"silentStart": true})",
       [](const AppBehavior& b) { EXPECT_TRUE(b.closeToTray); }},
      {"empty_texts",
       R"({"delayRetentionTime": "", "logLevel": "", "appLogLevel": "", "activeMode": "",
                          "subUA": "", "updateMethod": "", "geoIpLink": "", "geoSiteLink": "",
                          "mmdbLink": "", "asnLink": ""})",
       [](const AppBehavior& b) {
         AppBehavior d;
         EXPECT_EQ(b, d);
       }},
      {"other_texts_unchecked",
       R"({"activeMode": "weird", "logLevel": "silly", "delayRetentionTime": "7"})",
       [](const AppBehavior& b) {
         EXPECT_EQ(b.activeMode, "weird");
         EXPECT_EQ(b.logLevel, "silly");
         EXPECT_EQ(b.delayRetentionTime, "7");
       }},
  };
  // Each case gets a fresh store loading a file rewritten for that case, so no value carries over
  // from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(settings("user_behavior.json"), c.file);
    BehaviorStore store;
    store.Load();
    c.check(store.Get());
  }
}

// SetAndSave applies the same rules as loading: an updateInterval of -3 becomes 1 and an empty
// subUA is saved as the default, while activeConfig is kept as given. SetActiveConfig then changes
// only that one field, in the cache and on disk.
TEST_F(Stores, BehaviorSaveNormalisesAndSetActiveConfigDoesNot) {
  BehaviorStore store;
  store.Load();
  AppBehavior b;
  b.updateInterval = -3;
  b.subUA = "";
  b.activeConfig = "1700000000000";
  ASSERT_TRUE(store.SetAndSave(b));
  EXPECT_EQ(store.Get().updateInterval, 1);
  json saved = json::parse(ReadText(settings("user_behavior.json")));
  EXPECT_EQ(saved["updateInterval"], 1);
  EXPECT_EQ(saved["subUA"], "clash-verge");
  EXPECT_EQ(saved["activeConfig"], "1700000000000");

  ASSERT_TRUE(store.SetActiveConfig("42"));
  EXPECT_EQ(store.Get().activeConfig, "42");
  EXPECT_EQ(json::parse(ReadText(settings("user_behavior.json")))["activeConfig"], "42");
}

TEST_F(Stores, FailedSaveIsReturnedAndTheCacheKeepsTheNewValue) {
  BehaviorStore store;
  store.Load();
  AppBehavior b;
  b.activeMode = "global";
  ASSERT_TRUE(store.SetAndSave(b));
  // A file where the Settings folder belongs makes the write fail.
  fs::remove_all(dir_ / "Settings");
  WriteText(dir_ / "Settings", "not a folder");
  b.activeMode = "direct";
  // The save reports false, yet Get already returns the new mode, and the blocking file is left as
  // it was.
  EXPECT_FALSE(store.SetAndSave(b));
  EXPECT_EQ(store.Get().activeMode, "direct");
  EXPECT_EQ(ReadText(dir_ / "Settings"), "not a folder");
}

TEST_F(Stores, ConcurrentSavesLeaveTheFileEqualToTheCache) {
  BehaviorStore store;
  store.Load();
  std::vector<std::jthread> writers;
  // There are 4 writers with 25 saves each. Whichever save lands last, the file and the cache must
  // agree, so one save's write and cache update must not interleave with another save's.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        AppBehavior b;
        b.activeConfig = std::to_string(t * 100 + i);
        (void)store.SetAndSave(b);
      }
    });
  }
  // Destroying the jthreads joins them, so every save has finished before the file is read.
  writers.clear();
  json saved = json::parse(ReadText(settings("user_behavior.json")));
  EXPECT_EQ(saved["activeConfig"], store.Get().activeConfig);
}

TEST_F(Stores, DesiredStateFileAndTimestamp) {
  FakeClock clock;
  // With no saved file, Load stamps updatedAt with the fake clock's time in whole seconds, uses
  // mode rule and writes default_user_desired_state.json.
  DesiredStateStore store(clock);
  store.Load();
  auto now = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  };
  EXPECT_EQ(store.Get().updatedAt, now()) << "the default's time is the load's";
  EXPECT_EQ(store.Get().mode, "rule");
  EXPECT_TRUE(fs::exists(settings("default_user_desired_state.json")));

  clock.Advance(std::chrono::hours(3));
  // Three hours later the save stamps the new time. The file written is
  // user_user_desired_state.json, and its JSON equals the expected state.
  ASSERT_TRUE(store.SetAndSave(true, true, false, "17", "global"));
  DesiredState want{true, true, false, "17", "global", now()};
  EXPECT_EQ(store.Get(), want);
  ASSERT_TRUE(fs::exists(settings("user_user_desired_state.json")));
  EXPECT_FALSE(fs::exists(settings("user_desired_state.json")));
  EXPECT_EQ(json::parse(ReadText(settings("user_user_desired_state.json"))), json(want));

  // This store is built before the clock moves and loaded an hour after the save, yet updatedAt
  // still equals the saved time, not the load's.
  DesiredStateStore reloaded(clock);
  clock.Advance(std::chrono::hours(1));
  reloaded.Load();
  EXPECT_EQ(reloaded.Get(), want) << "a load keeps the saved time";
}

// The state is held only in memory, hence no fixture; Clear returns it to the default-constructed
// state.
TEST(RuntimeStateStore, SetGetClear) {
  RuntimeStateStore store;
  EXPECT_EQ(store.Get(), CoreRuntimeState{});
  CoreRuntimeState s{true, 0, "direct", "user", true, false, "17", "rule", SystemClock().Now()};
  store.Set(s);
  EXPECT_EQ(store.Get(), s);
  store.Clear();
  EXPECT_EQ(store.Get(), CoreRuntimeState{});
}

}  // namespace
}  // namespace tev::appcore
