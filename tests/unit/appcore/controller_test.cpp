/*
 * Tests for the controller built by NewController over a temporary data directory and a recording
 * event sink. They cover restoring or clearing the desired state at startup, moving a legacy
 * behavior file into Settings, the app-state snapshot and its JSON keys, state sync and log
 * events, update-cache housekeeping, and teardown order. Each test saves its settings first and
 * only then builds the controller, because the expectations depend on what the controller reads
 * when it is created.
 */
#include "core/appcore/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/sys/process.h"
#include "core/utils/paths.h"
#include "core/utils/settings.h"
#include "core/utils/theme.h"
#include "support/test_support.h"

namespace tev::appcore {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ReadText;
using test::WriteText;

class ControllerTest : public ::testing::Test {
 protected:
  // The data directory is pointed at a fresh temp dir before anything is saved, so SaveSetting and
  // the controller both use it; the shared log buffer is cleared because the logging test counts
  // its entries.
  void SetUp() override {
    SetDataDir(dir_.path());
    logger::Buffer().Clear();
  }
  // The callback is passed through unchanged; the SyncState test counts how often it runs.
  std::unique_ptr<Controller> make(std::function<void()> onChange = {}) {
    return NewController(sink_, "1.4.0", std::move(onChange));
  }
  // The expected names show the store prefixes its files with "user_": "behavior" becomes
  // user_behavior.json and the desired-state setting becomes user_user_desired_state.json.
  fs::path settings(const std::string& file) const { return dir_ / "Settings" / file; }
  test::TempDir dir_;
  test::RecordingSink sink_;
};

// The three running flags survive only with restoreOnStartup, while activeConfig and mode are kept
// either way; the file check shows the cleared values are written back at construction, not just
// held in memory.
TEST_F(ControllerTest, DesiredFlagsAreClearedUnlessRestoreOnStartup) {
  struct Case {
    bool restore;
    bool wantKept;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restore);
    AppBehavior b;
    b.restoreOnStartup = c.restore;
    ASSERT_TRUE(SaveSetting("behavior", b));
    DesiredState saved{true, true, true, "1700000000000", "global", 100};
    ASSERT_TRUE(SaveSetting(kDesiredStateSetting, saved));

    auto ctl = make();
    DesiredState d = ctl->Desired.Get();
    EXPECT_EQ(d.coreRunning, c.wantKept);
    EXPECT_EQ(d.systemProxy, c.wantKept);
    EXPECT_EQ(d.tun, c.wantKept);
    EXPECT_EQ(d.activeConfig, "1700000000000");
    EXPECT_EQ(d.mode, "global");
    json file = json::parse(ReadText(settings("user_user_desired_state.json")));
    EXPECT_EQ(file["coreRunning"], c.wantKept);
    EXPECT_EQ(file["activeConfig"], "1700000000000");
    EXPECT_EQ(file["mode"], "global");
  }
}

TEST_F(ControllerTest, LegacyBehaviorFileInTheRoot) {
  // Only in the root: it moves into Settings and is read from there.
  WriteText(dir_ / "behavior.json", R"({"activeMode": "direct"})");
  // A temporary controller is built and dropped; creating it is enough to move the root file and
  // read it.
  EXPECT_EQ(make()->Behavior.Get().activeMode, "direct");
  EXPECT_FALSE(fs::exists(dir_ / "behavior.json"));
  EXPECT_TRUE(fs::exists(settings("user_behavior.json")));

  // In both places: the Settings file wins and the root file goes.
  WriteText(dir_ / "behavior.json", R"({"activeMode": "global"})");
  // The root file holds "global" but the Settings copy still says "direct", so the Settings file
  // wins and the root one is deleted anyway.
  EXPECT_EQ(make()->Behavior.Get().activeMode, "direct");
  EXPECT_FALSE(fs::exists(dir_ / "behavior.json"));
}

TEST_F(ControllerTest, AppStateSnapshot) {
  AppBehavior b;
  // This id is in no profile index, so the snapshot falls back to the id as the name and leaves
  // the type empty.
  b.activeConfig = "1700000000000";  // not in any profile index
  b.activeMode = "global";
  b.hideLogs = true;
  b.appLogLevel = "warn";
  b.delayRetention = false;
  b.delayRetentionTime = "30";
  ASSERT_TRUE(SaveSetting("behavior", b));
  ASSERT_TRUE(SaveGlobalTheme("light"));
  auto ctl = make();
  // The snapshot's mode below stays "global" from the behavior, not the desired "rule" passed
  // here; the second and third flags become desiredSystemProxy and desiredTun.
  ASSERT_TRUE(ctl->Desired.SetAndSave(true, true, false, "", "rule"));

  AppState s = ctl->GetAppState();
  EXPECT_EQ(s.activeConfig, "1700000000000");
  EXPECT_EQ(s.activeConfigName, "1700000000000");
  EXPECT_EQ(s.activeConfigType, "");
  EXPECT_EQ(s.mode, "global");
  EXPECT_EQ(s.theme, "light");
  EXPECT_TRUE(s.hideLogs);
  EXPECT_EQ(s.appLogLevel, "warn");
  EXPECT_TRUE(s.desiredSystemProxy);
  EXPECT_FALSE(s.desiredTun);
  // No core was started, so the running and actual-proxy flags are false.
  EXPECT_FALSE(s.isRunning);
  EXPECT_FALSE(s.actualSystemProxy);
  EXPECT_EQ(s.platform, "windows");
  EXPECT_EQ(s.appVersion, "1.4.0");
  // Compared against live elevation so the test passes whether or not it runs elevated.
  EXPECT_EQ(s.isAdmin, sys::IsElevated());
  EXPECT_FALSE(s.delayRetention);
  EXPECT_EQ(s.delayRetentionTime, "30");
  EXPECT_FALSE(s.updateDownloaded);

  // nlohmann::json objects iterate their keys in sorted order, so the list below is alphabetical;
  // adding or renaming any snapshot field breaks this check.
  json j = s;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"activeConfig",
                                   "activeConfigName",
                                   "activeConfigType",
                                   "actualSystemProxy",
                                   "actualTun",
                                   "appLogLevel",
                                   "appVersion",
                                   "delayRetention",
                                   "delayRetentionTime",
                                   "desiredSystemProxy",
                                   "desiredTun",
                                   "downloadedPath",
                                   "hideLogs",
                                   "isAdmin",
                                   "isRunning",
                                   "mode",
                                   "newAppVersion",
                                   "platform",
                                   "systemProxy",
                                   "theme",
                                   "tun",
                                   "updateDownloaded",
                                   "updateReady",
                                   "version"};
  EXPECT_EQ(keys, want);
}

TEST_F(ControllerTest, NoProfileSelectedGivesEmptyName) {
  // With nothing saved, the profile fields are empty and the theme falls back to "dark".
  AppState s = make()->GetAppState();
  EXPECT_EQ(s.activeConfig, "");
  EXPECT_EQ(s.activeConfigName, "");
  EXPECT_EQ(s.theme, "dark");
}

// Without an application context, SyncState emits a single app-state-sync event whose only
// argument is the current snapshot, and it calls the change callback once.
TEST_F(ControllerTest, SyncStateBeforeTheApplicationContextOnlyPublishes) {
  int refreshed = 0;
  auto ctl = make([&] { ++refreshed; });
  ctl->SyncState();
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "app-state-sync");
  EXPECT_EQ(events[0].args, json::array({json(ctl->GetAppState())}));
  EXPECT_EQ(refreshed, 1);

  auto quiet = NewController(sink_, "1.4.0", nullptr);
  // A null callback is skipped, but the event is still emitted, which brings the total to two.
  quiet->SyncState();  // no tray yet: nothing to call
  EXPECT_EQ(sink_.Names().size(), 2u);
}

TEST_F(ControllerTest, LogAppRecordsEverythingAndEmitsWhatPassesTheLevel) {
  AppBehavior b;
  b.appLogLevel = "warn";
  ASSERT_TRUE(SaveSetting("behavior", b));
  auto ctl = make();
  // Level names are matched case-insensitively ("INFO" to info, "Warning" to warn, "fatal" to
  // error). The buffer records all three, but only warn and error pass the "warn" threshold as
  // log-message events.
  ctl->LogApp("INFO", "детали %d", 1);
  ctl->LogApp("Warning", "внимание: %s", "диск");
  ctl->LogApp("fatal", "сбой %v", Error("x"));

  auto logs = logger::Buffer().GetAll();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].type, "info");
  EXPECT_EQ(logs[1].type, "warn");
  EXPECT_EQ(logs[1].payload, "внимание: диск");
  EXPECT_EQ(logs[2].type, "error");
  for (const auto& e : logs) {
    EXPECT_EQ(e.source, "app");
    EXPECT_TRUE(std::regex_match(e.time, std::regex(R"(\d\d:\d\d:\d\d)"))) << e.time;
  }
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "log-message");
  // The event argument is the buffer entry serialized to JSON.
  EXPECT_EQ(events[0].args[0], json(logs[1]));
  EXPECT_EQ(events[1].args[0]["payload"], "сбой x");

  // The level is read at every entry, so a changed preference applies at once.
  b.appLogLevel = "debug";
  ASSERT_TRUE(ctl->Behavior.SetAndSave(b));
  // The debug entry is emitted right after the save, which raises the event count to three.
  ctl->LogApp("debug", "всё");
  EXPECT_EQ(sink_.Names().size(), 3u);
}

TEST_F(ControllerTest, UpdateTaskHousekeeping) {
  auto ctl = make();
  fs::path bin = dir_ / "core" / "bin";
  for (const char* f :
       {"clash.update.zip", "clash.update.zip.tmp", "clash.update.zip.tmp.meta.json",
        "wintun.dll.zip.tmp", "wintun.dll.zip.tmp.meta.json", "geoip.metadb.tmp"}) {
    WriteText(bin / f, "x");
  }
  // For core-update, only the .tmp partial and its .meta.json go; the finished zip stays, another
  // task's partial stays, and an unknown task name removes nothing.
  ctl->ClearUpdateCache("core-update");
  EXPECT_TRUE(fs::exists(bin / "clash.update.zip")) << "only the partial download goes";
  EXPECT_FALSE(fs::exists(bin / "clash.update.zip.tmp"));
  EXPECT_FALSE(fs::exists(bin / "clash.update.zip.tmp.meta.json"));
  EXPECT_TRUE(fs::exists(bin / "wintun.dll.zip.tmp"));
  ctl->ClearUpdateCache("no-such-task");
  EXPECT_TRUE(fs::exists(bin / "wintun.dll.zip.tmp"));

  // Removing a running task cancels it and clears its partial download.
  test::RecordingSink& sink = sink_;
  // The job blocks until its context is cancelled and then fails with that context's error, which
  // lets the removal below reach a task that is still running.
  ctl->Tasks.Run(Context::Background(), "driver-install", true, [](const Context& ctx) -> Status {
    ctx.WaitDone();
    return Fail(*ctx.Err());
  });
  ASSERT_TRUE(sink.WaitFor("driver-install-start"));
  ctl->RemoveUpdateTask("driver-install");
  EXPECT_TRUE(sink.WaitFor("driver-install-cancelled"));
  EXPECT_FALSE(fs::exists(bin / "wintun.dll.zip.tmp"));
  EXPECT_FALSE(fs::exists(bin / "wintun.dll.zip.tmp.meta.json"));
  // The geoip partial belongs to neither task and is left alone.
  EXPECT_TRUE(fs::exists(bin / "geoip.metadb.tmp"));
}

TEST_F(ControllerTest, DestructionEndsBackgroundJobsBeforeTheMembersTheyUse) {
  // A job that, once told to stop, still reads the stores: the controller's
  // members must outlive it.
  auto ctl = make();
  // A raw pointer is used because the job still reads the stores after the unique_ptr is reset,
  // which is the moment the controller is being destroyed.
  Controller* raw = ctl.get();
  test::Latch started(1);
  std::atomic<bool> readAfterCancel{false};
  ctl->Tasks.Run(Context::Background(), "subs-update", false, [&](const Context& ctx) -> Status {
    started.count_down();
    ctx.WaitDone();
    readAfterCancel = raw->Desired.Get().mode == "rule" && !raw->Behavior.Get().subUA.empty();
    return Fail(*ctx.Err());
  });
  // Waiting for the start ensures destruction cancels a job that is actually running.
  started.wait();
  ctl->Supervisor.Start(Context::Background());
  ctl.reset();
  // This is true only if destruction cancelled the job and let it finish its reads while Desired
  // and Behavior were still alive, seeing mode "rule" and a non-empty subUA.
  EXPECT_TRUE(readAfterCancel);
}

}  // namespace
}  // namespace tev::appcore
