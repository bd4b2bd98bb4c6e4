// Delay tests against devcore as the core: the status of every kind of
// node, results shown on the groups that lead to a node, names that need
// escaping, a name given twice, the busy refusals, a user batch pushing an
// automatic one aside, the batch's worker limits, and an automatic batch
// thrown away during an application download.
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"

#include "delay_fixture.h"

namespace tev::appcore::test {
namespace {

using Names = std::vector<std::string>;

TEST_F(DelayFixture, StatusOfEveryKindOfNode) {
  struct Case {
    std::string name;
    std::string status;
    int delay;  // -1: any positive delay
  } cases[] = {
      {"fast", "success", 40},      {"slow", "success", 900}, {"via-http", "success", -1},
      {"via-socks", "success", -1}, {"plain", "success", -1}, {kOddName, "success", 33},
      {"lag", "success", 2700},     {"hangs", "timeout", 0},  {"broken", "test-error", 0},
      {"refused", "test-error", 0},
  };
  Controller& c = build();
  Names names;
  for (const Case& k : cases) names.push_back(k.name);
  std::size_t mark = sink_.Events().size();
  // Room enough for the nodes that really connect, in slow builds too;
  // "hangs" is given up on after it.
  DelayTestOptions o = quickOptions("manual");
  o.ProbeTimeout = 5s;
  c.Delay.TestAllProxiesWithOptions(Context::Background(), names, o);

  EXPECT_EQ(textsSince(mark, "proxy-test-finished"), Names{"Тест задержки завершён"});
  Names started = textsSince(mark, "proxy-test-start");
  std::ranges::sort(started);
  std::ranges::sort(names);
  EXPECT_EQ(started, names);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<nlohmann::json> got = leafResults(mark, k.name);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["status"], k.status) << got[0].dump();
    if (k.delay >= 0) {
      EXPECT_EQ(got[0]["delay"], k.delay);
    } else {
      EXPECT_GT(got[0]["delay"].get<int>(), 0);
    }
    EXPECT_EQ(got[0]["message"].get<std::string>().empty(), k.status == "success");
  }
  // The delay core started for the batch waits for its stop timer.
  EXPECT_TRUE(core_.IsRunning());
  EXPECT_FALSE(c.GetAppState().isRunning);
}

// The result of a leaf is shown on every group whose choices lead to it,
// right after the leaf's own, with the leaf named.
TEST_F(DelayFixture, GroupsShowTheResultOfTheirLeaf) {
  struct Case {
    std::string asked, leaf;
    int delay;
    std::set<std::string> groups;
  } cases[] = {
      {"Top", "fast", 40, {"Mid", "Top"}},   {"Mid", "fast", 40, {"Mid", "Top"}},
      {"fast", "fast", 40, {"Mid", "Top"}},  {kOddGroup, kOddName, 33, {kOddGroup}},
      {kOddName, kOddName, 33, {kOddGroup}},
  };
  Controller& c = build(&fakeClock_);
  userCoreOn(c);
  fakeClock_.Advance(21s);  // past the warm-up: one probe per test
  for (const Case& k : cases) {
    SCOPED_TRACE(k.asked);
    std::size_t mark = sink_.Events().size();
    Result<int> delay = c.Delay.TestProxy(Context::Background(), k.asked);
    ASSERT_TRUE(delay) << delay.error().Text();
    EXPECT_EQ(*delay, k.delay);
    std::vector<nlohmann::json> updates = updatesSince(mark);
    ASSERT_EQ(updates.size(), 1 + k.groups.size());
    EXPECT_EQ(updates[0], (nlohmann::json{{"name", k.leaf},
                                          {"delay", k.delay},
                                          {"status", "success"},
                                          {"message", ""},
                                          {"source", "leaf"}}));
    std::set<std::string> groups;
    for (std::size_t i = 1; i < updates.size(); ++i) {
      EXPECT_EQ(updates[i]["source"], "group-derived");
      EXPECT_EQ(updates[i]["from"], k.leaf);
      EXPECT_EQ(updates[i]["delay"], k.delay);
      groups.insert(updates[i]["name"].get<std::string>());
    }
    EXPECT_EQ(groups, k.groups);
  }
  // The odd name went to the core as one path segment, exactly once per test.
  EXPECT_EQ(history(kOddName).size(), 2u);

  Result<int> empty = c.Delay.TestProxy(Context::Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty proxy name");
  Result<int> failed = c.Delay.TestProxy(Context::Background(), "broken");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("HTTP 503"), std::string::npos) << failed.error().Text();
}

TEST_F(DelayFixture, ANameGivenTwiceIsProbedOnce) {
  Controller& c = build();
  c.Delay.TestAllProxiesWithOptions(Context::Background(), {"slow"}, quickOptions("manual"));
  std::size_t before = history("fast").size();
  std::size_t mark = sink_.Events().size();
  // A group and its own leaf count as that leaf; the built-ins are no nodes.
  c.Delay.TestAllProxies(Context::Background(), {"fast", "Top", "fast", "Mid", "DIRECT", "GLOBAL"});
  EXPECT_EQ(textsSince(mark, "proxy-test-start"), Names{"fast"});
  EXPECT_EQ(leafResults(mark, "fast").size(), 1u);
  EXPECT_EQ(history("fast").size(), before + 1);
  // Only groups and built-ins: nothing to test.
  mark = sink_.Events().size();
  c.Delay.TestAllProxies(Context::Background(), {"DIRECT", "reject"});
  EXPECT_EQ(textsSince(mark, "proxy-test-finished"),
            Names{"Нет узлов, доступных для теста задержки"});
}

TEST_F(DelayFixture, BusyRefusals) {
  Controller& c = build(&fakeClock_);
  userCoreOn(c);
  fakeClock_.Advance(21s);
  std::size_t mark = sink_.Events().size();
  c.Delay.StartTestAllProxies({"pause"});
  ASSERT_TRUE(Eventually([&] { return !textsSince(mark, "proxy-test-start").empty(); }));

  // A second user batch is refused with the busy text; a silent automatic
  // one is refused without a word.
  c.Delay.TestAllProxies(Context::Background(), {"fast"});
  EXPECT_EQ(textsSince(mark, "proxy-test-finished"), Names{"DELAY_TEST_BUSY"});
  std::size_t quiet = sink_.Events().size();
  c.Delay.TestAllProxiesAuto(Context::Background(), "scheduled");
  EXPECT_TRUE(textsSince(quiet, "proxy-test-finished").empty());
  EXPECT_TRUE(textsSince(quiet, "proxy-test-start").empty());
  ASSERT_TRUE(Eventually([&] { return textsSince(mark, "proxy-test-finished").size() == 2; }));
  EXPECT_EQ(textsSince(mark, "proxy-test-finished")[1], "Тест задержки завершён");
  EXPECT_TRUE(leafResults(mark, "fast").empty());

  // The same leaf twice at once, once through its group: one of them is busy.
  Result<int> first = 0, second = 0;
  std::thread a([&] { first = c.Delay.TestProxy(Context::Background(), "pause"); });
  std::thread b([&] { second = c.Delay.TestProxy(Context::Background(), "PauseGroup"); });
  a.join();
  b.join();
  int busy = 0, measured = 0;
  for (const Result<int>& r : {first, second}) {
    if (r) {
      EXPECT_EQ(*r, 3000);
      ++measured;
    } else {
      EXPECT_TRUE(IsError(r.error(), ErrDelayTestBusy)) << r.error().Text();
      ++busy;
    }
  }
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(measured, 1);
}

TEST_F(DelayFixture, AUserBatchPushesAnAutomaticOneAside) {
  Controller& c = build();
  userCoreOn(c);
  std::size_t mark = sink_.Events().size();
  // Every leaf, among them one that never answers within the batch.
  c.Delay.StartTestAllProxiesAuto("scheduled");
  ASSERT_TRUE(Eventually([&] { return c.IsAutoDelayRunning(); }));
  ASSERT_TRUE(Eventually([&] { return !leafResults(mark, "fast").empty(); }));

  std::size_t user = sink_.Events().size();
  c.Delay.TestAllProxies(Context::Background(), {"slow"});
  EXPECT_EQ(textsSince(mark, "proxy-test-finished"), Names{"Тест задержки завершён"});
  std::vector<nlohmann::json> slow = leafResults(user, "slow");
  ASSERT_FALSE(slow.empty());
  EXPECT_EQ(slow.back()["delay"], 900);
  EXPECT_FALSE(c.IsAutoDelayRunning());
  // The automatic batch ended early: "hangs" never got its 8 s.
  std::vector<nlohmann::json> hangs = leafResults(mark, "hangs");
  for (const nlohmann::json& h : hangs) EXPECT_EQ(h["status"], "timeout");
}

// A profile of kNodes nodes that really connect, to a test page that
// holds every request until the batch's expected number of workers are in
// at once (2 s at most, so that too few workers show as a smaller peak) and
// counts the most it held at once. A fixed hold is not enough: under the
// thread sanitizer the first probes could end before the last worker began.
class WorkerLimit : public DelayFixture {
 protected:
  void SetUp() override {
    DelayFixture::SetUp();
    if (HasFatalFailure()) return;
    std::string text = "proxies:\n";
    for (int i = 0; i < kNodes; ++i) text += Sprintf("  - {name: d%d, type: direct}\n", i);
    text += "rules:\n  - MATCH,DIRECT\n";
    useProfile(text, holding_.Url("/hold"));
  }

  void expectWorkers(int n) {
    std::lock_guard lock(mu_);
    expected_ = n;
    maxInFlight_ = 0;
  }
  int maxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

  static constexpr int kNodes = 24;
  std::mutex mu_;
  std::condition_variable filled_;
  int expected_ = 0;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  tev::test::OriginServer holding_{
      {{"/hold", [this](const httplib::Request&, httplib::Response& res) {
          std::unique_lock lock(mu_);
          maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
          filled_.notify_all();
          filled_.wait_for(lock, 2s, [this] { return inFlight_ >= expected_; });
          lock.unlock();
          std::this_thread::sleep_for(200ms);  // lets a worker too many show up
          lock.lock();
          --inFlight_;
          res.status = 204;
        }}}};
};

TEST_F(WorkerLimit, BatchesProbeWithTheirNumberOfWorkers) {
  Controller& c = build();
  struct Case {
    std::string source;
    int workers;
  } cases[] = {{"manual", 10}, {"scheduled", 6}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.source);
    std::size_t mark = sink_.Events().size();
    expectWorkers(k.workers);
    if (k.source == "manual") {
      c.Delay.TestAllProxies(Context::Background(), {});
    } else {
      c.Delay.TestAllProxiesAuto(Context::Background(), k.source);
    }
    EXPECT_EQ(maxInFlight(), k.workers);
    std::vector<nlohmann::json> updates = updatesSince(mark);
    EXPECT_EQ(updates.size(), static_cast<std::size_t>(kNodes));
    for (const nlohmann::json& u : updates) EXPECT_EQ(u["status"], "success") << u.dump();
  }
}

// An automatic batch during an application download is dropped when 80 %
// or more of its results timed out; nothing else is.
TEST_F(DelayFixture, MassTimeoutsDuringADownloadDropTheAutomaticBatch) {
  std::string text = "proxies:\n";
  for (int i = 0; i < 10; ++i) {
    text += Sprintf(
        "  - {name: t%d, type: vless, server: t.example, port: 443, "
        "x-devcore-delay: -1}\n  - {name: f%d, type: vless, server: f.example, "
        "port: 443, x-devcore-delay: 20}\n",
        i, i);
  }
  useProfile(text + "rules:\n  - MATCH,DIRECT\n", origin_.Url("/generate_204"));
  struct Case {
    bool downloading;
    std::string source;
    int timeouts;
    bool emitted;
  } cases[] = {
      {true, "scheduled", 8, false}, {true, "scheduled", 10, false}, {true, "scheduled", 7, true},
      {false, "scheduled", 8, true}, {true, "manual", 8, true},
  };
  auto warnings = [] {
    std::size_t n = 0;
    for (const auto& e : logger::Buffer().GetAll()) {
      n += e.payload.starts_with("Массовые таймауты теста задержки") ? 1 : 0;
    }
    return n;
  };
  Controller& c = build();
  for (const Case& k : cases) {
    SCOPED_TRACE(Sprintf("%t %s %d", k.downloading, k.source, k.timeouts));
    std::size_t warned = warnings();
    c.SetAppUpdateDownloading(k.downloading);
    Names names;
    for (int i = 0; i < 10; ++i) names.push_back(Sprintf(i < k.timeouts ? "t%d" : "f%d", i));
    DelayTestOptions o = quickOptions(k.source);
    o.ProbeTimeout = 300ms;
    std::size_t mark = sink_.Events().size();
    c.Delay.TestAllProxiesWithOptions(Context::Background(), names, o);
    EXPECT_EQ(updatesSince(mark).size(), k.emitted ? 10u : 0u);
    std::string warning = Sprintf(
        "Массовые таймауты теста задержки из-за активной загрузки (%d/10), результаты этого "
        "автотеста отброшены",
        k.timeouts);
    EXPECT_EQ(warnings(), warned + (k.emitted ? 0 : 1));
    if (!k.emitted) {
      EXPECT_TRUE(Logged(warning));
    }
  }
}

}  // namespace
}  // namespace tev::appcore::test
