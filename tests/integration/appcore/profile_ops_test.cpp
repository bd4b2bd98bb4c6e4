// The profile and settings operations against devcore as the core: which
// of them restart a running core, for which reason, and what a failure
// leaves behind.
#include <gtest/gtest.h>

#include "core/clash/rules.h"
#include "core/clash/runtime_settings.h"
#include "supervisor_fixture.h"

namespace tev::appcore::test {
namespace {

constexpr const char* kOtherID = "1700000000001";

// The event names since `mark` without the ones every start and stop sends.
std::vector<std::string> ownEvents(const std::vector<tev::test::RecordingSink::Event>& events) {
  // Keeps the remaining names in their order and keeps repeats, so two cache clears around one
  // restart both show; e.g. [app-state-sync, config-file-saved, log-message] gives
  // [config-file-saved].
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name != "app-state-sync" && e.name != "log-message" && e.name != "traffic-data") {
      out.push_back(e.name);
    }
  }
  return out;
}

// Every test starts with two profiles of the same text: kProfileID, which is active, and kOtherID,
// so a test can act on a profile that is not active.
class ProfileOpsFixture : public SupervisorFixture {
 protected:
  void SetUp() override {
    SupervisorFixture::SetUp();
    // If the base setup failed fatally, the second profile is not added, and the test body is
    // skipped by gtest.
    if (HasFatalFailure()) return;
    addProfile(kOtherID, ProfileText());
  }
  // Reads the stored profile file straight from disk, so a test can check that a refused save left
  // the text from SetUp in place.
  std::string profileFile(const std::string& id) const {
    return ReadText(clash::SubscriptionsDir() / (id + ".yaml"));
  }
};

TEST_F(ProfileOpsFixture, SelectingAProfileRestartsOnlyARunningCore) {
  Controller& c = make(nullptr, QuietProxy());
  // The active profile again: nothing at all happens.
  std::size_t mark = sink_.Events().size();
  // kProfileID is already the active profile, so this call has nothing to change.
  ASSERT_TRUE(Ok(c.SelectLocalConfig(Context::Background(), kProfileID)));
  EXPECT_TRUE(eventsSince(mark).empty());

  // Stopped: the choice is stored, the desired state follows, no core starts.
  ASSERT_TRUE(Ok(c.SelectLocalConfig(Context::Background(), kOtherID)));
  EXPECT_EQ(c.Behavior.Get().activeConfig, kOtherID);
  EXPECT_EQ(c.Desired.Get().activeConfig, kOtherID);
  EXPECT_FALSE(core_.IsRunning());
  EXPECT_TRUE(restartReasons(eventsSince(mark)).empty());

  // Running: the core restarts on the new profile.
  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  std::uint32_t before = CorePid();
  mark = sink_.Events().size();
  ASSERT_TRUE(Ok(c.SelectLocalConfig(Context::Background(), kProfileID)));
  EXPECT_EQ(restartReasons(eventsSince(mark)), std::vector<std::string>{"config-switch"});
  EXPECT_NE(CorePid(), before);
  AppState s = c.GetAppState();
  EXPECT_TRUE(s.isRunning);
  EXPECT_EQ(s.activeConfig, kProfileID);
  // The restart keeps what the user wanted: the system proxy stays in the desired state.
  EXPECT_TRUE(c.Desired.Get().systemProxy);
}

TEST_F(ProfileOpsFixture, DeletingTheActiveProfileSwitchesOffWhatItServed) {
  Controller& c = make();
  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  ASSERT_TRUE(ReadProxy().enabled);

  // Another profile goes: nothing else changes.
  ASSERT_TRUE(Ok(c.DeleteConfig(kOtherID)));
  EXPECT_FALSE(clash::FindSubIndexByID(kOtherID));
  EXPECT_TRUE(c.GetAppState().isRunning);
  EXPECT_TRUE(ReadProxy().enabled);

  // Deleting the active profile clears the stored choice, and the desired state then wants
  // nothing, so nothing is left running or switched on.
  ASSERT_TRUE(Ok(c.DeleteConfig(kProfileID)));
  EXPECT_FALSE(clash::FindSubIndexByID(kProfileID));
  EXPECT_EQ(c.Behavior.Get().activeConfig, "");
  DesiredState d = c.Desired.Get();
  EXPECT_FALSE(d.WantsAnything());
  EXPECT_EQ(d.activeConfig, "");
  expectAllOff(c);
  // The watchdog finds nothing to start (it would fail on the missing
  // profile every five seconds).
  std::size_t mark = sink_.Events().size();
  ASSERT_TRUE(Ok(c.Supervisor.Reconcile(Context::Background(), "watchdog")));
  EXPECT_TRUE(errorsSince(mark).empty());
  EXPECT_FALSE(core_.IsRunning());
}

TEST_F(ProfileOpsFixture, ABadTextIsRefusedAndTheFileKept) {
  // wantPrefix is matched with starts_with, so only the kind of error is fixed and the detail
  // after it may vary.
  struct Case {
    std::string name;
    std::string text;
    std::string wantPrefix;
  } cases[] = {
      {"not YAML", "proxies: [\n", "ошибка синтаксиса YAML: "},
      {"not a map", "- a\n- b\n", "ошибка синтаксиса YAML: "},
      {"unknown rule target", "proxies: []\nrules:\n  - MATCH,NOWHERE\n",
       "ошибка целостности ссылок: "},
      {"unknown group member",
       "proxy-groups:\n  - {name: G, type: select, proxies: [ghost]}\nrules:\n  - MATCH,G\n",
       "ошибка целостности ссылок: "},
  };
  Controller& c = make(nullptr, QuietProxy());
  // All cases share one controller; mark is taken anew for each, so every case must emit nothing
  // on its own.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::size_t mark = sink_.Events().size();
    Status st = c.SaveConfigText(Context::Background(), kOtherID, k.text);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(k.wantPrefix)) << st.error().Text();
    // A refused text never reaches the file: it still holds what SetUp wrote.
    EXPECT_EQ(profileFile(kOtherID), ProfileText());
    EXPECT_TRUE(eventsSince(mark).empty());
  }
}

// A subscription is checked with the rules the core gets: a rule the user
// added through the overlay must still find its target.
TEST_F(ProfileOpsFixture, ASubscriptionIsCheckedWithTheUsersRules) {
  // The profile is marked remote so the save goes the subscription way, whose error carries the
  // prefix checked below; returning an empty Status lets the index update succeed.
  ASSERT_TRUE(clash::UpdateSubIndex([](std::vector<clash::SubIndexItem>& list) -> Status {
    for (auto& item : list) {
      if (item.id == kOtherID) item.type = "remote";
    }
    return {};
  }));
  // The overlay adds a rule aimed at PROXY, a name that withoutGroup below does not define.
  ASSERT_TRUE(Ok(clash::SaveRuleOverlay(kOtherID, {"DOMAIN,example.com,PROXY"}, {})));
  Controller& c = make(nullptr, QuietProxy());
  // The text alone passes, but without the group the added rule targets.
  std::string withoutGroup =
      "proxies:\n  - {name: node-a, type: http, server: 127.0.0.1, port: 9}\n"
      "rules:\n  - MATCH,node-a\n";
  // The text passes on its own, so the refusal that follows can only come from the added rule.
  ASSERT_TRUE(Ok(clash::ValidateConfigText(withoutGroup)));
  Status st = c.SaveConfigText(Context::Background(), kOtherID, withoutGroup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Text().starts_with("удалённая конфигурация: ошибка целостности runtime-ссылок: "))
      << st.error().Text();
  EXPECT_EQ(profileFile(kOtherID), ProfileText());

  // ProfileText plus a YAML comment keeps the target the overlay rule needs, so this save passes
  // and is written.
  std::string edited = ProfileText() + "# edited\n";
  ASSERT_TRUE(Ok(c.SaveConfigText(Context::Background(), kOtherID, edited)));
  EXPECT_EQ(profileFile(kOtherID), edited);
}

TEST_F(ProfileOpsFixture, SavingTheActiveProfileRestartsItsCore) {
  Controller& c = make(nullptr, QuietProxy());
  // Another profile: only the file event.
  std::size_t mark = sink_.Events().size();
  // The core is stopped and the profile is not active, so only the save event is sent.
  ASSERT_TRUE(Ok(c.SaveConfigText(Context::Background(), kOtherID, ProfileText() + "# a\n")));
  EXPECT_EQ(ownEvents(eventsSince(mark)), std::vector<std::string>{"config-file-saved"});

  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  std::uint32_t before = CorePid();
  mark = sink_.Events().size();
  std::string edited = ProfileText() + "# b\n";
  ASSERT_TRUE(Ok(c.SaveConfigText(Context::Background(), kProfileID, edited)));
  auto events = eventsSince(mark);
  // The order is fixed: the file is saved, the delay cache is cleared before and after the
  // restart, and the change is announced last.
  EXPECT_EQ(ownEvents(events),
            (std::vector<std::string>{"config-file-saved", "delay-cache-clear", "core-restarted",
                                      "delay-cache-clear", "config-changed"}));
  EXPECT_EQ(restartReasons(events), std::vector<std::string>{"config-save"});
  // The first raw event is the save notice, and its only argument names the saved profile.
  EXPECT_EQ(events.front().args[0], (nlohmann::json{{"id", kProfileID}}));
  EXPECT_NE(CorePid(), before);
  EXPECT_TRUE(c.GetAppState().isRunning);
  EXPECT_EQ(profileFile(kProfileID), edited);
}

TEST_F(ProfileOpsFixture, SettingsRestartARunningCoreOnly) {
  Controller& c = make(nullptr, QuietProxy());
  clash::DNSConfig dns;
  dns.enable = false;
  std::size_t mark = sink_.Events().size();
  // While stopped, the new DNS record is stored but there is no core to restart.
  ASSERT_TRUE(Ok(c.SaveDNSConfig(Context::Background(), dns)));
  EXPECT_EQ(clash::GetDNSConfig()->enable, false);
  EXPECT_TRUE(restartReasons(eventsSince(mark)).empty());
  EXPECT_FALSE(core_.IsRunning());

  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  // Each step saves one kind of setting on the running core; each must restart it exactly once,
  // for the reason "internal", under a new pid.
  struct Step {
    std::string name;
    std::function<Status(Controller&)> save;
  } steps[] = {
      {"dns", [](Controller& ctl) { return ctl.ResetDNSConfig(Context::Background()); }},
      {"network",
       [](Controller& ctl) {
         // A copy of the stored network record, so only ipv6 differs from what is kept.
         clash::NetworkConfig n = *clash::GetNetworkConfig();
         n.ipv6 = true;
         return ctl.SaveNetworkConfig(Context::Background(), n);
       }},
      {"tun",
       [](Controller& ctl) {
         clash::TunConfig t;
         t.mtu = 1400;
         return ctl.SaveTunConfig(Context::Background(), t);
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::uint32_t before = CorePid();
    mark = sink_.Events().size();
    ASSERT_TRUE(Ok(s.save(c)));
    EXPECT_EQ(restartReasons(eventsSince(mark)), std::vector<std::string>{"internal"});
    EXPECT_NE(CorePid(), before);
    EXPECT_TRUE(c.GetAppState().isRunning);
  }
  EXPECT_EQ(*clash::GetDNSConfig(), clash::DNSConfig{});
  EXPECT_TRUE(clash::GetNetworkConfig()->ipv6);
  EXPECT_EQ(clash::GetTunConfig()->mtu, 1400);
  // A refused record changes nothing and restarts nothing.
  clash::DNSConfig bad;
  // A DNS record with no nameservers is refused.
  bad.nameserver.clear();
  std::uint32_t pid = CorePid();
  EXPECT_FALSE(c.SaveDNSConfig(Context::Background(), bad));
  EXPECT_EQ(*clash::GetDNSConfig(), clash::DNSConfig{});
  // The same pid shows that the refused save did not restart the core.
  EXPECT_EQ(CorePid(), pid);
}

TEST_F(ProfileOpsFixture, ATunChangeTheCoreCannotRunIsTakenBack) {
  Controller& c = make(nullptr, QuietProxy());
  clash::TunConfig invalid;
  invalid.stack = "warp-drive";
  // An unknown stack is refused at once, and the stored TUN record stays the default.
  EXPECT_FALSE(c.SaveTunConfig(Context::Background(), invalid));
  EXPECT_EQ(*clash::GetTunConfig(), clash::TunConfig{});

  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  // From now on no core starts: the profile breaks under it.
  replaceProfile("proxies: []\nrules:\n  - MATCH,NOWHERE\n");
  clash::TunConfig next;
  next.mtu = 1300;
  // The save fails; the error names both the apply step and the restore attempt, and the stored
  // TUN goes back to the default rather than MTU 1300.
  Status st = c.SaveTunConfig(Context::Background(), next);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("применение TUN: ")) << st.error().Text();
  EXPECT_NE(st.error().Text().find("; восстановление runtime: "), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(*clash::GetTunConfig(), clash::TunConfig{});
}

TEST_F(ProfileOpsFixture, RenameAndImportReachTheIndex) {
  Controller& c = make(nullptr, QuietProxy());
  ASSERT_TRUE(Ok(c.RenameConfig(kOtherID, "Работа")));
  EXPECT_EQ(clash::FindSubIndexByID(kOtherID)->name, "Работа");

  tev::test::TempDir dir;
  WriteText(dir / "home.yaml", ProfileText());
  // The import returns a new id; the file is copied under that id with its text unchanged, and the
  // index entry takes the given name.
  Result<std::string> id = c.DoLocalImport(dir / "home.yaml", "Дом");
  ASSERT_TRUE(Ok(id));
  EXPECT_EQ(clash::FindSubIndexByID(*id)->name, "Дом");
  EXPECT_EQ(profileFile(*id), ProfileText());
}

}  // namespace
}  // namespace tev::appcore::test
