// The node-choice store, its overlay onto group data, and the server list
// read from a profile's text.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/appcore/lite_servers.h"
#include "core/appcore/monitor_task.h"
#include "core/appcore/offline_nodes.h"
#include "core/appcore/proxy_state.h"
#include "support/test_support.h"

namespace tev::appcore {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ReadText;
using test::WriteText;

class NodeStore : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "offline_nodes.json"; }
  // Parses the file as it is on disk, so tests see what the store wrote rather than its memory.
  json onDisk() const { return json::parse(ReadText(file())); }
  test::TempDir dir_;
};

TEST_F(NodeStore, ChoicesAreKeptPerProfileAndWrittenNested) {
  OfflineNodeStore store(file());
  store.Load("p1");
  store.Mark("p1", "PROXY", "node-a");
  store.Mark("p2", "PROXY", "node-b");
  // An empty profile is stored under "default", as the file and the later Get show.
  store.Mark("", "PROXY", "node-c");
  store.Mark("p1", "PROXY", "node-d");  // replaces

  EXPECT_EQ(store.Get("p1", "PROXY"), "node-d");
  EXPECT_EQ(store.Get("p2", "PROXY"), "node-b");
  EXPECT_EQ(store.Get("p3", "PROXY"), std::nullopt);
  EXPECT_EQ(store.Get("p1", "other"), std::nullopt);
  // The file is checked without a Save, so each Mark writes it.
  EXPECT_EQ(onDisk(), json::parse(R"({"p1": {"PROXY": "node-d"}, "p2": {"PROXY": "node-b"},
                                      "default": {"PROXY": "node-c"}})"));
  EXPECT_EQ(store.Get("default", "PROXY"), "node-c");

  OfflineNodeStore again(file());
  // Loading names p9, yet every profile in the file is read back, as the p1 snapshot shows.
  again.Load("p9");
  EXPECT_EQ(again.Snapshot("p1"), (NodeChoices{{"PROXY", "node-d"}}));
  EXPECT_TRUE(again.Snapshot("p9").empty());
}

TEST_F(NodeStore, SnapshotIsACopy) {
  OfflineNodeStore store(file());
  store.Mark("p1", "A", "x");
  // Snapshot returns its own map, so edits to it leave the store untouched.
  NodeChoices snap = store.Snapshot("p1");
  snap["A"] = "changed";
  snap["B"] = "new";
  EXPECT_EQ(store.Snapshot("p1"), (NodeChoices{{"A", "x"}}));
}

TEST_F(NodeStore, LoadingFilesOfEveryShape) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* loadAs;
    json expected;   // the store's map after loading, as JSON
    bool rewritten;  // the file then holds the nested form
  };
  // A flat group-to-node object is read as one profile's choices, filed under the profile passed
  // to Load or "default" when that is empty, and the file is rewritten nested; null, broken text,
  // a list or a non-string node load as nothing.
  const Case cases[] = {
      {"no file", nullptr, "p1", json::object(), false},
      {"nested", R"({"p1": {"G": "n"}})", "p2", json::parse(R"({"p1": {"G": "n"}})"), false},
      {"legacy flat under the profile", R"({"G": "n", "GLOBAL": "n"})", "p1",
       json::parse(R"({"p1": {"G": "n", "GLOBAL": "n"}})"), true},
      {"legacy flat without a profile", R"({"G": "n"})", "",
       json::parse(R"({"default": {"G": "n"}})"), true},
      {"empty object", "{}", "p1", json::object(), false},
      {"null", "null", "p1", json::object(), false},
      {"not JSON", "{broken", "p1", json::object(), false},
      {"a list", "[1, 2]", "p1", json::object(), false},
      {"neither form", R"({"p1": {"G": 5}})", "p1", json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file; remove on a missing file just returns false.
    fs::remove(file());
    if (c.text) WriteText(file(), c.text);
    OfflineNodeStore store(file());
    store.Load(c.loadAs);
    json got = json::object();
    // Only these profiles are probed and empty ones are left out, so an empty store reads as {}.
    for (const char* p : {"p1", "p2", "default"}) {
      NodeChoices snap = store.Snapshot(p);
      if (!snap.empty()) got[p] = snap;
    }
    EXPECT_EQ(got, c.expected);
    if (c.rewritten) {
      EXPECT_EQ(onDisk(), c.expected);
    }
  }
}

TEST_F(NodeStore, ConcurrentMarksLeaveACompleteFile) {
  OfflineNodeStore store(file());
  std::vector<std::thread> writers;
  // Four threads mark 25 groups each under their own profile, 100 marks in all, each one saving
  // the file.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        store.Mark("p" + std::to_string(t), "G" + std::to_string(i), "n");
      }
    });
  }
  for (auto& w : writers) w.join();
  // Writes race, but each is whole: the file parses. Which snapshot won is
  // open, so one more save must hold them all.
  EXPECT_TRUE(onDisk().is_object());
  // One save after the threads end writes the full in-memory map, so the reload must see all 25
  // choices per profile.
  store.Save();
  OfflineNodeStore again(file());
  again.Load("p0");
  for (int t = 0; t < 4; ++t) EXPECT_EQ(again.Snapshot("p" + std::to_string(t)).size(), 25u);
}

TEST(MergeOfflineSelection, RememberedNodesAndFirstMembersBecomeNow) {
  json data = json::parse(R"({"mode": "rule", "groups": {
      "PROXY": {"type": "Selector", "now": "", "all": ["a", "b"]},
      "AUTO": {"type": "URLTest", "all": ["b", "a"]},
      "KEPT": {"type": "Selector", "now": "b", "all": ["a", "b"]},
      "EMPTY": {"type": "Selector", "all": []},
      "NUMBERS": {"type": "Selector", "all": [1, 2]},
      "odd": "not a record"}})");
  // PROXY takes its remembered node; AUTO, with no remembered node and no now, takes its first
  // member b; KEPT keeps its own now; EMPTY and NUMBERS have no string member and get no now; the
  // odd entry and the unknown remembered group are left alone.
  MergeOfflineSelection(data, {{"PROXY", "b"}, {"missing", "x"}});
  const json& g = data["groups"];
  EXPECT_EQ(g["PROXY"]["now"], "b");
  EXPECT_EQ(g["AUTO"]["now"], "b");
  EXPECT_EQ(g["KEPT"]["now"], "b");
  EXPECT_FALSE(g["EMPTY"].contains("now"));
  EXPECT_FALSE(g["NUMBERS"].contains("now"));
  EXPECT_EQ(g["odd"], "not a record");
  EXPECT_FALSE(g.contains("missing"));

  // When groups is not an object the data stays unchanged.
  json noGroups = {{"groups", json::array()}};
  MergeOfflineSelection(noGroups, {{"PROXY", "b"}});
  EXPECT_EQ(noGroups, (json{{"groups", json::array()}}));
}

TEST(MainSelector, LastMatchRuleNamesIt) {
  struct Case {
    std::vector<std::string> rules;
    std::string selector;
  };
  const Case cases[] = {
      {{"DOMAIN,a.com,DIRECT", "MATCH,PROXY"}, "PROXY"},
      {{"match, Proxy"}, "Proxy"},
      {{" Match ,  Узлы 🚀 ", "DOMAIN,x,DIRECT"}, "Узлы 🚀"},
      {{"MATCH,first", "MATCH,second"}, "second"},
      {{"MATCH,PROXY,no-resolve"}, "PROXY"},
      {{"MATCH"}, ""},
      {{"DOMAIN-SUFFIX,match,PROXY"}, ""},
      {{"MATCHES,PROXY"}, ""},
      {{}, ""},
  };
  // The result is the second field of the last rule whose first field is MATCH in any letter case,
  // spaces trimmed; later fields are ignored, and MATCH with no target, MATCH in another position
  // or a longer word yields empty text.
  for (const Case& c : cases) {
    EXPECT_EQ(MainSelectorOf(c.rules), c.selector) << testing::PrintToString(c.rules);
  }
}

TEST(LiteServers, GroupsAndNodesInFileOrderWithTheRememberedChoice) {
  const char* profile =
      "proxies:\n"
      "  - {name: zeta, type: ss}\n"
      "  - {name: 123, type: http}\n"
      "  - not-a-record\n"
      "proxy-groups:\n"
      "  - {name: PROXY, type: select, proxies: [AUTO, zeta, 123], use: [prov]}\n"
      "  - {name: AUTO, type: url-test, proxies: [zeta, 123]}\n"
      "  - {name: EMPTY, type: select}\n"
      "  - {name: STALE, type: select, proxies: [zeta]}\n"
      "rules:\n"
      "  - MATCH,PROXY\n";
  // PROXY remembers 123, which it lists; STALE remembers a node it does not list, so it falls back
  // to its first member.
  Result<LiteServers> s = ParseLiteServers(profile, {{"PROXY", "123"}, {"STALE", "gone"}});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->selector, "PROXY");
  // The entry that is not a record is skipped, and the name 123 comes back as text.
  ASSERT_EQ(s->nodes.size(), 2u);
  EXPECT_EQ(s->nodes[0].name, "zeta");
  EXPECT_EQ(s->nodes[1].name, "123");
  EXPECT_EQ(s->nodes[1].type, "http");
  // Groups keep file order; a group without proxies selects nothing.
  ASSERT_EQ(s->groups.size(), 4u);
  EXPECT_EQ(s->groups[0].name, "PROXY");
  EXPECT_EQ(s->groups[0].members, (std::vector<std::string>{"AUTO", "zeta", "123"}));
  EXPECT_EQ(s->groups[0].providers, std::vector<std::string>{"prov"});
  EXPECT_EQ(s->groups[0].selected, "123");
  EXPECT_EQ(s->groups[1].selected, "zeta");
  EXPECT_EQ(s->groups[2].selected, "");
  EXPECT_EQ(s->groups[3].selected, "zeta");  // a remembered node no longer listed
  // JSON keeps the profile's own type spelling.
  EXPECT_EQ(json(*s)["groups"][0]["type"], "select");
}

TEST(LiteServers, ABrokenProfileIsAnError) {
  // Unparsable YAML and a top-level list are errors; empty text is a valid profile with no groups
  // and no selector.
  EXPECT_FALSE(ParseLiteServers("proxies: [", {}));
  EXPECT_FALSE(ParseLiteServers("- a list", {}));
  Result<LiteServers> empty = ParseLiteServers("", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->groups.empty());
  EXPECT_EQ(empty->selector, "");
}

TEST(GroupStates, OnlyRealGroupsInNameOrder) {
  json groups = json::parse(R"({
      "b-sel": {"type": "Selector", "now": "x", "all": ["x"]},
      "a-url": {"type": "URLTest", "now": "y"},
      "c-lb": {"type": "LoadBalance"},
      "d-fb": {"type": "Fallback", "now": 5},
      "GLOBAL": {"type": "Selector", "now": "x"},
      "DIRECT": {"type": "Direct"},
      "REJECT": {"type": "Reject"},
      "node": {"type": "Shadowsocks"},
      "lower": {"type": "selector", "now": "x"},
      "odd": ["not", "a", "record"]})");
  // Kept here are the Selector, URLTest, LoadBalance and Fallback entries, sorted by name, with a
  // non-string now read as empty; GLOBAL is dropped though it is a Selector, as are the lower-case
  // selector, the built-in and node types and the non-record.
  Result<std::vector<ProxyGroupState>> list = GroupStatesOf(groups);
  ASSERT_TRUE(list);
  std::vector<ProxyGroupState> want = {{"a-url", "URLTest", "y"},
                                       {"b-sel", "Selector", "x"},
                                       {"c-lb", "LoadBalance", ""},
                                       {"d-fb", "Fallback", ""}};
  EXPECT_EQ(*list, want);
  // A groups value that is not an object is an error rather than an empty list.
  Result<std::vector<ProxyGroupState>> bad = GroupStatesOf(json::array());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid proxy groups");
}

// A stopped task never emits again, even when it was between its check and
// its emission: Stop waits for it.
TEST(MonitorTask, GenerationsAndRestarts) {
  MonitorTask task;
  std::atomic<int> emitted{0};
  std::atomic<std::uint64_t> seenGen{0};
  // The body records its generation and counts only while Current(gen) still holds, so a stale
  // body cannot add to emitted.
  auto body = [&](const Context& ctx, std::uint64_t gen) {
    seenGen = gen;
    while (!ctx.Wait(std::chrono::milliseconds(1))) {
      if (task.Current(gen)) ++emitted;
    }
  };
  ASSERT_TRUE(task.Start(Context::Background(), body));
  EXPECT_TRUE(task.Running());
  EXPECT_FALSE(task.Start(Context::Background(), body));  // already running
  ASSERT_TRUE(test::Eventually([&] { return emitted > 0; }));
  std::uint64_t first = seenGen;
  // Stop returns only after the body has finished, so Running is false at once and the count stays
  // still over the following 20 ms.
  task.Stop();
  EXPECT_FALSE(task.Running());
  EXPECT_FALSE(task.Current(first));
  int after = emitted;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(emitted, after);

  // Starting again gives a new generation, under which the old one is no longer current.
  ASSERT_TRUE(task.Start(Context::Background(), body));
  ASSERT_TRUE(test::Eventually([&] { return seenGen != first; }));
  EXPECT_TRUE(task.Current(seenGen));
  EXPECT_FALSE(task.Current(first));

  // A body that ends by itself leaves the task stopped and startable.
  task.Stop();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(
      task.Start(Context::Background(), [&](const Context&, std::uint64_t) { ran = true; }));
  ASSERT_TRUE(test::Eventually([&] { return ran && !task.Running(); }));
  // Start succeeds again with no Stop in between, since the previous body already ended.
  EXPECT_TRUE(task.Start(Context::Background(), [](const Context&, std::uint64_t) {}));

  // Cancelling the parent ends the task too.
  auto [parent, cancel] = WithCancel(Context::Background());
  // Stop leaves the task stopped whether or not the last body is still running, so the next Start
  // is not refused.
  task.Stop();
  // This body waits only for its context, so only the parent's cancellation can end it.
  ASSERT_TRUE(task.Start(parent, [](const Context& ctx, std::uint64_t) { ctx.WaitDone(); }));
  cancel();
  EXPECT_TRUE(test::Eventually([&] { return !task.Running(); }));
}

}  // namespace
}  // namespace tev::appcore
