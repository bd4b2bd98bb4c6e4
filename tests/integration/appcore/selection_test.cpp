// Node choices and the routing mode against devcore as the core: selections
// while it runs and while it is stopped, global mode keeping "GLOBAL" on the
// user's node, the replay after a restart, names that need escaping in the
// controller's URL paths, and the main selector of a profile.
#include "core/clash/controller_client.h"

#include "supervisor_fixture.h"

namespace tev::appcore::test {
namespace {

using json = nlohmann::json;

// Path-hostile names: the controller takes group and node names in the URL.
const std::string kOddNode = "odd/%2F,\"name\" 🚀";
const std::string kOddGroup = "Группа/%25,'x' 🌍";

std::string SelectionProfile() {
  return "proxies:\n"
         "  - {name: node-a, type: http, server: 127.0.0.1, port: 9}\n"
         "  - {name: node-b, type: http, server: 127.0.0.1, port: 9}\n"
         "  - {name: '" +
         kOddNode +
         "', type: http, server: 127.0.0.1, port: 9}\n"
         "proxy-groups:\n"
         "  - {name: PROXY, type: select, proxies: [node-a, node-b, AUTO, DIRECT]}\n"
         "  - {name: AUTO, type: url-test, proxies: [node-a, node-b]}\n"
         "  - {name: FALL, type: fallback, proxies: [node-a, node-b]}\n"
         "  - {name: \"" +
         "Группа/%25,'x' 🌍" + "\", type: select, proxies: [node-a, '" + kOddNode +
         "']}\n"
         "rules:\n"
         "  - DOMAIN,example.com,DIRECT\n"
         "  - match, PROXY\n";
}

class Selection : public SupervisorFixture {
 protected:
  void SetUp() override {
    SupervisorFixture::SetUp();
    replaceProfile(SelectionProfile());
  }

  Controller& stopped(Clock* clock = nullptr) { return build(clock, QuietProxy()); }

  // The user's core, running in `mode`.
  Controller& running(const std::string& mode = "rule", Clock* clock = nullptr) {
    Controller& c = stopped(clock);
    runUserCore(c, mode);
    return c;
  }

  static json coreGroups() {
    Result<json> data = clash::GetInitialDataWithContext(Context::Background());
    EXPECT_TRUE(data) << data.error().Text();
    return data ? (*data)["groups"] : json::object();
  }
  static std::string nowOf(const std::string& group) {
    json g = coreGroups();
    return g.contains(group) ? g[group].value("now", "") : "";
  }
  static std::string coreMode() {
    Result<json> configs = clash::doKernelGetWithContext(Context::Background(), "/configs");
    return configs ? configs->value("mode", "") : "";
  }
};

TEST_F(Selection, WhileRunningTheCoreSwitchesAndTheChoiceIsRemembered) {
  Controller& c = running();
  ASSERT_TRUE(
      c.SelectProxyWithModeSync(Context::Background(), kProfileID, "rule", "PROXY", "node-b"));
  EXPECT_EQ(nowOf("PROXY"), "node-b");
  EXPECT_EQ(c.Nodes.Get(kProfileID, "PROXY"), "node-b");
  EXPECT_EQ(c.Nodes.Get(kProfileID, kGlobalGroup), std::nullopt);

  // Rule mode hands even DIRECT to the core, which has it in the group.
  ASSERT_TRUE(
      c.SelectProxyWithModeSync(Context::Background(), kProfileID, "rule", "PROXY", "DIRECT"));
  EXPECT_EQ(nowOf("PROXY"), "DIRECT");

  // Path-hostile names arrive intact.
  ASSERT_TRUE(
      c.SelectProxyWithModeSync(Context::Background(), kProfileID, "rule", kOddGroup, kOddNode));
  EXPECT_EQ(nowOf(kOddGroup), kOddNode);
  EXPECT_EQ(c.Nodes.Get(kProfileID, kOddGroup), kOddNode);
}

// The "proxy-state-sync" lists since `from`, as {group: now}.
std::vector<json> stateLists(const std::vector<tev::test::RecordingSink::Event>& events) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e.name != "proxy-state-sync") continue;
    json now = json::object();
    for (const auto& g : e.args.at(0)) now[g.at("name").get<std::string>()] = g.at("now");
    out.push_back(now);
  }
  return out;
}

// While the core runs the page hears of every group's choice: at once after
// the user picks a node, and within a tick when it changes otherwise; an
// unchanged state is not sent again.
TEST_F(Selection, GroupStateFollowsTheCore) {
  Controller& c = running("rule", &fakeClock_);
  std::size_t mark = sink_.Events().size();
  ASSERT_TRUE(
      c.SelectProxyWithModeSync(Context::Background(), kProfileID, "rule", "PROXY", "node-b"));
  std::vector<json> lists = stateLists(eventsSince(mark));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["PROXY"], "node-b");
  EXPECT_EQ(lists[0]["FALL"], "node-a");
  EXPECT_FALSE(lists[0].contains("GLOBAL"));
  EXPECT_FALSE(lists[0].contains("node-a"));

  // Changed behind the program's back: the next tick says so, once. A tick
  // is done when the monitor sleeps again (it alone sleeps on this clock).
  auto tick = [&] {
    ASSERT_TRUE(fakeClock_.WaitForSleepers(1, Context::Background()));
    std::size_t calls = fakeClock_.SleepCalls();
    fakeClock_.Advance(ProxyStateMonitor::kInterval);
    ASSERT_TRUE(fakeClock_.WaitForSleepCalls(calls + 1, Context::Background()));
  };
  ASSERT_TRUE(clash::SelectProxyWithContext(Context::Background(), kOddGroup, kOddNode));
  mark = sink_.Events().size();
  tick();
  lists = stateLists(eventsSince(mark));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists.back()[kOddGroup], kOddNode);
  tick();
  tick();
  EXPECT_EQ(stateLists(eventsSince(mark)).size(), 1u);

  // Stopped with the core: the monitor ends and sends nothing more.
  c.StopCoreProcess();
  mark = sink_.Events().size();
  c.SyncState();
  c.SyncProxyStateOnce();
  EXPECT_TRUE(stateLists(eventsSince(mark)).empty());
}

TEST_F(Selection, RefusedChoicesChangeNothing) {
  struct Case {
    std::string mode, group, node, error;  // error: a part of the text
  };
  const Case cases[] = {
      {"rule", "PROXY", "ghost", "HTTP 400"},
      {"rule", "NO-SUCH-GROUP", "node-a", "HTTP 404"},
      {"global", "PROXY", "ghost",
       "Предварительная проверка глобальной синхронизации не пройдена: Прокси-группа PROXY не "
       "содержит узел ghost"},
      {"global", "PROXY", "DIRECT",
       "Предварительная проверка глобальной синхронизации не пройдена: Недопустимое имя узла: "
       "DIRECT"},
      {"global", "PROXY", "",
       "Предварительная проверка глобальной синхронизации не пройдена: Недопустимое имя узла: "},
      {"global", "NO-SUCH-GROUP", "node-a",
       "Предварительная проверка глобальной синхронизации не пройдена: Прокси-группа NO-SUCH-GROUP "
       "не существует"},
  };
  Controller& c = running();
  std::string before = nowOf("PROXY");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode + " " + k.group + " " + k.node);
    Status st =
        c.SelectProxyWithModeSync(Context::Background(), kProfileID, k.mode, k.group, k.node);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(k.error), std::string::npos) << st.error().Text();
    EXPECT_TRUE(c.Nodes.Snapshot(kProfileID).empty());
    EXPECT_EQ(nowOf("PROXY"), before);
  }
}

TEST_F(Selection, GlobalModeKeepsGlobalOnTheUsersNode) {
  Controller& c = running();
  ASSERT_TRUE(
      c.SelectProxyWithModeSync(Context::Background(), kProfileID, "rule", "PROXY", "node-b"));
  std::size_t mark = sink_.Events().size();
  ASSERT_TRUE(c.UpdateClashMode(Context::Background(), "global"));
  EXPECT_EQ(coreMode(), "global");
  EXPECT_EQ(c.Behavior.Get().activeMode, "global");
  EXPECT_EQ(c.Desired.Get().mode, "global");
  EXPECT_EQ(c.GetAppState().mode, "global");
  // With no "GLOBAL" choice yet, the first remembered node that GLOBAL
  // lists becomes it.
  EXPECT_EQ(nowOf("GLOBAL"), "node-b");
  EXPECT_EQ(c.Nodes.Get(kProfileID, kGlobalGroup), "node-b");
  EXPECT_FALSE(eventsSince(mark).empty());

  ASSERT_TRUE(
      c.SelectProxyWithModeSync(Context::Background(), kProfileID, "global", kOddGroup, kOddNode));
  EXPECT_EQ(nowOf(kOddGroup), kOddNode);
  EXPECT_EQ(nowOf("GLOBAL"), kOddNode);
  EXPECT_EQ(c.Nodes.Get(kProfileID, kGlobalGroup), kOddNode);

  // The mode that is already on: nothing is sent and nothing emitted.
  mark = sink_.Events().size();
  ASSERT_TRUE(c.UpdateClashMode(Context::Background(), "global"));
  EXPECT_TRUE(eventsSince(mark).empty());

  // Back in rule mode and into global again: the remembered GLOBAL node
  // comes back even after the core was pointed elsewhere.
  ASSERT_TRUE(c.UpdateClashMode(Context::Background(), "rule"));
  EXPECT_EQ(coreMode(), "rule");
  ASSERT_TRUE(clash::SelectProxyWithContext(Context::Background(), "GLOBAL", "node-a"));
  ASSERT_TRUE(c.UpdateClashMode(Context::Background(), "global"));
  EXPECT_EQ(nowOf("GLOBAL"), kOddNode);
}

// The core refuses to start with a mode it cannot read, so such a mode is
// never stored, whether the core runs or not.
TEST_F(Selection, AnUnknownModeIsRefusedBeforeAnythingIsStored) {
  Controller& c = running();
  for (const char* mode : {"sideways", "", "rule "}) {
    Status st = c.UpdateClashMode(Context::Background(), mode);
    ASSERT_FALSE(st) << mode;
    EXPECT_EQ(st.error().Text(), std::string("неизвестный режим маршрутизации: ") + mode);
  }
  EXPECT_EQ(coreMode(), "rule");
  EXPECT_EQ(c.Behavior.Get().activeMode, "rule");
  EXPECT_EQ(c.Desired.Get().mode, "rule");
  // The core reads the known ones in any case.
  ASSERT_TRUE(c.UpdateClashMode(Context::Background(), "Direct"));
  EXPECT_EQ(coreMode(), "direct");
  c.StopCoreProcess();
  EXPECT_FALSE(c.UpdateClashMode(Context::Background(), "sideways"));
  EXPECT_EQ(c.Behavior.Get().activeMode, "Direct");
}

TEST_F(Selection, WhileStoppedChoicesAreOnlyRemembered) {
  Controller& c = stopped();
  ASSERT_TRUE(c.UpdateClashMode(Context::Background(), "global"));
  EXPECT_FALSE(core_.IsRunning());
  EXPECT_EQ(c.Behavior.Get().activeMode, "global");
  c.SelectOfflineProxyWithModeSync(kProfileID, "global", "PROXY", "node-b");
  EXPECT_EQ(c.Nodes.Get(kProfileID, "PROXY"), "node-b");
  EXPECT_EQ(c.Nodes.Get(kProfileID, kGlobalGroup), "node-b");
  c.SelectOfflineProxyWithModeSync(kProfileID, "rule", "FALL", "node-b");
  EXPECT_EQ(c.Nodes.Get(kProfileID, kGlobalGroup), "node-b");

  // The page's offline data show the choice as the group's current node.
  Result<json> offline = clash::GetOfflineData(kProfileID);
  ASSERT_TRUE(offline) << offline.error().Text();
  MergeOfflineSelection(*offline, c.Nodes.Snapshot(kProfileID));
  EXPECT_EQ((*offline)["groups"]["PROXY"]["now"], "node-b");
  EXPECT_EQ((*offline)["groups"]["AUTO"]["now"], "node-a");
}

TEST_F(Selection, RememberedChoicesAreReplayedAfterARestart) {
  Controller& c = running("global");
  ASSERT_TRUE(
      c.SelectProxyWithModeSync(Context::Background(), kProfileID, "global", "PROXY", "node-b"));
  ASSERT_TRUE(
      c.SelectProxyWithModeSync(Context::Background(), kProfileID, "rule", "FALL", "node-b"));
  // Remembered for an automatic group and for a group the profile lacks:
  // neither is sent.
  c.Nodes.Mark(kProfileID, "AUTO", "node-b");
  c.Nodes.Mark(kProfileID, "GONE", "node-b");
  c.Nodes.Mark(kProfileID, kOddGroup, kOddNode);

  ASSERT_TRUE(c.RestartCoreWithReason(Context::Background(), "manual"));
  ASSERT_TRUE(c.GetAppState().isRunning);
  EXPECT_TRUE(Eventually([&] {
    return nowOf("PROXY") == "node-b" && nowOf("FALL") == "node-b" &&
           nowOf(kOddGroup) == kOddNode && nowOf("GLOBAL") == "node-b";
  })) << coreGroups().dump();
  json auto_ = coreGroups()["AUTO"];
  EXPECT_EQ(auto_.value("fixed", ""), "");  // the core still picks for it
}

TEST_F(Selection, AReplayThatCannotReadTheCoreIsLogged) {
  Controller& c = running();
  c.Nodes.Mark(kProfileID, "PROXY", "node-b");
  // The core goes away before the replay reads it.
  core_.Stop();
  c.applyStoredProxySelections(Context::Background(), kProfileID);
  EXPECT_TRUE(Eventually([] {
    for (const auto& e : logger::Buffer().GetAll()) {
      if (e.payload.starts_with("Не удалось прочитать прокси-группы ядра, воспроизведение выбора "
                                "узлов пропущено: ")) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(Selection, MainSelectorAndServerList) {
  Controller& c = stopped();
  EXPECT_EQ(c.GetMainSelector(), "PROXY");
  c.Nodes.Mark(kProfileID, "PROXY", "node-b");
  Result<LiteServers> s = c.LiteProfileServers(kProfileID);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->profileId, kProfileID);
  EXPECT_EQ(s->selector, "PROXY");
  ASSERT_EQ(s->groups.size(), 4u);
  EXPECT_EQ(s->groups[0].selected, "node-b");
  EXPECT_EQ(s->nodes.size(), 3u);

  for (std::string id : {std::string(), std::string("1700000000001")}) {
    Result<LiteServers> none = c.LiteProfileServers(id);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "no active config selected");
  }

  // A profile without a MATCH rule has no main selector.
  WriteText(clash::SubscriptionsDir() / (std::string(kProfileID) + ".yaml"),
            "proxies:\n  - {name: n, type: http, server: 127.0.0.1, port: 9}\n"
            "rules:\n  - DOMAIN,example.com,n\n");
  EXPECT_EQ(c.GetMainSelector(), "");
  AppBehavior b = c.Behavior.Get();
  b.activeConfig.clear();
  ASSERT_TRUE(c.Behavior.SetAndSave(b));
  EXPECT_EQ(c.GetMainSelector(), "");
}

}  // namespace
}  // namespace tev::appcore::test
