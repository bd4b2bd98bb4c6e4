// The disruptive-action guard: which connections count as long (a table of
// connection lists), which restarts it refuses, and the waiting restarts on
// a fake clock (the first check one tick after queuing, the restart at the
// first tick without long connections, the give-up after 30 minutes). The
// guard inside the controller, with devcore as the core, is tested in
// tests/integration/appcore/guard_test.cpp.
#include "core/appcore/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "support/test_support.h"

namespace tev::appcore {
namespace {

using namespace std::chrono_literals;
using traffic::RawConnection;

// One fixed instant, read from a fresh FakeClock, against which every age in the snapshot table is
// measured; ComputeLongConnectionSnapshot is handed it directly, so the table never depends on a
// clock moving.
const WallTime kNow = FakeClock().Now();

// A connection `age` old at kNow.
RawConnection conn(std::string host, std::chrono::milliseconds age, std::int64_t up,
                   std::int64_t down, std::vector<std::string> chains = {"node-a", "PROXY"},
                   std::string network = "tcp") {
  RawConnection c;
  // The id joins the host with the age in milliseconds, e.g. "a.example-90000" for 90 s, so two
  // connections to one host with different ages stay distinct.
  c.id = host + "-" + std::to_string(age.count());
  c.metadata.network = std::move(network);
  c.metadata.host = std::move(host);
  c.upload = up;
  c.download = down;
  // The start is stored as text, the form the snapshot parses; a negative age gives a start after
  // kNow.
  c.start = FormatRFC3339(kNow - age);
  c.chains = std::move(chains);
  return c;
}

// Only the minimum is set; every other behaviour field keeps its default.
AppBehavior minAge(std::int64_t seconds) {
  AppBehavior b;
  b.longConnectionMinSeconds = seconds;
  return b;
}

TEST(LongConnectionSnapshot, WhichConnectionsCount) {
  RawConnection unparsable = conn("bad.example", 300s, 5000, 5000);
  // A start that is not RFC 3339 text, so this connection must be skipped although its traffic and
  // age would qualify.
  unparsable.start = "вчера";
  // An empty host leaves the snapshot's host list empty while the connection still adds to the
  // count, as the destination-address case expects.
  RawConnection byIP = conn("", 300s, 0, 0);
  byIP.metadata.destinationIP = "figma.com.cdn.example";  // a keyword in the address counts too
  // 120 s old, written in a zone three hours east of UTC.
  RawConnection withOffset = conn("offset.example", 0s, 0, 5000);
  // The UTC text of kNow - 120 s + 3 h, with its last character swapped for "+03:00" below, names
  // the same instant as kNow - 120 s, so the parsed age must be 120 s, not three hours less.
  withOffset.start = FormatRFC3339(kNow - 120s + 3h);
  withOffset.start.replace(withOffset.start.size() - 1, 1, "+03:00");

  // A want of {} means no long connection, count 0, no hosts and a maximum of 0 seconds.
  struct Case {
    const char* name;
    std::vector<RawConnection> list;
    std::int64_t minSeconds;
    LongConnectionSnapshot want;
  } cases[] = {
      {"nothing open", {}, 60, {}},
      {"90 s through a node, 500 B each way", {conn("a.example", 90s, 500, 500)}, 60, {}},
      {"90 s through a node, 2000 B down",
       {conn("a.example", 90s, 500, 2000)},
       60,
       {true, 1, {"a.example"}, 90}},
      {"90 s through a node, 2000 B up",
       {conn("a.example", 90s, 2000, 0)},
       60,
       {true, 1, {"a.example"}, 90}},
      {"exactly 1024 B is not above the limit", {conn("a.example", 90s, 1024, 1024)}, 60, {}},
      {"keyword host, no traffic, old enough",
       {conn("www.Figma.COM", 61s, 0, 0)},
       60,
       {true, 1, {"www.Figma.COM"}, 61}},
      {"keyword host younger than the minimum", {conn("www.figma.com", 59s, 0, 0)}, 60, {}},
      {"keyword in the destination address", {byIP}, 60, {true, 1, {}, 300}},
      {"keyword host only through DIRECT", {conn("figma.com", 600s, 0, 0, {"DIRECT"})}, 60, {}},
      {"10 minutes, only DIRECT", {conn("a.example", 600s, 1 << 20, 1 << 20, {"DIRECT"})}, 60, {}},
      {"built-in names only", {conn("a.example", 600s, 5000, 5000, {"REJECT", "GLOBAL"})}, 60, {}},
      {"no chains at all", {conn("a.example", 600s, 5000, 5000, {})}, 60, {}},
      {"GLOBAL before a node",
       {conn("a.example", 600s, 5000, 0, {"GLOBAL", "node-a"})},
       60,
       {true, 1, {"a.example"}, 600}},
      {"built-in names match exactly",
       {conn("a", 70s, 0, 5000, {"direct"})},
       60,
       {true, 1, {"a"}, 70}},
      {"UDP never counts", {conn("a.example", 600s, 5000, 5000, {"node-a"}, "udp")}, 60, {}},
      {"network in capitals", {conn("a", 70s, 0, 5000, {"n"}, "TCP")}, 60, {true, 1, {"a"}, 70}},
      {"unparsable start skipped, the others counted",
       {unparsable, conn("b.example", 100s, 0, 4096)},
       60,
       {true, 1, {"b.example"}, 100}},
      {"start with a zone offset", {withOffset}, 60, {true, 1, {"offset.example"}, 120}},
      {"start in the future", {conn("a", -100s, 5000, 5000)}, 1, {}},
      {"fraction of a second dropped", {conn("a", 59900ms, 5000, 5000)}, 60, {}},
      {"hosts without repeats or blanks, first seen first",
       {conn("b.example", 100s, 0, 4096), conn("", 200s, 0, 4096), conn("a.example", 150s, 0, 4096),
        conn("b.example", 90s, 0, 4096), conn("udp.example", 900s, 0, 4096, {"n"}, "udp")},
       60,
       {true, 4, {"b.example", "a.example"}, 200}},
      {"minimum 0 reads as 60",
       {conn("a", 30s, 0, 5000), conn("b", 60s, 0, 5000)},
       0,
       {true, 1, {"b"}, 60}},
      {"negative minimum reads as 60", {conn("a", 59s, 0, 5000)}, -5, {}},
      {"a small minimum", {conn("a", 2s, 0, 5000)}, 1, {true, 1, {"a"}, 2}},
  };
  // Read together, the cases pin the rules: traffic must exceed 1024 B in one direction unless the
  // host or address holds a keyword, the age in whole seconds must reach the minimum (59.9 s is
  // 59), the chain needs a name other than the built-in DIRECT, REJECT and GLOBAL in exactly that
  // spelling, and the network must be TCP in any letter case. In the repeats case 4 of 5 count
  // (UDP is out), the blank host adds to the count but not the list, and the maximum of 200 comes
  // from it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LongConnectionSnapshot got = ComputeLongConnectionSnapshot(c.list, minAge(c.minSeconds), kNow);
    // Each field is compared on its own, so a failure names the field that differs.
    EXPECT_EQ(got.hasActiveLongConnection, c.want.hasActiveLongConnection);
    EXPECT_EQ(got.count, c.want.count);
    EXPECT_EQ(got.hosts, c.want.hosts);
    EXPECT_EQ(got.maxDurationSeconds, c.want.maxDurationSeconds);
  }
}

TEST(LongConnectionSnapshot, EveryKeywordCountsWithoutTraffic) {
  // Every listed keyword must make a zero-traffic, 120 s connection to a host ending in it count
  // at minimum 60, and must already be lower case or it could never hit.
  for (std::string_view k : kInteractiveHostKeywords) {
    SCOPED_TRACE(k);
    EXPECT_EQ(std::string(k), ToLowerASCII(k));  // matched against lower-cased text
    std::vector<RawConnection> list = {conn("app." + std::string(k), 120s, 0, 0)};
    EXPECT_TRUE(ComputeLongConnectionSnapshot(list, minAge(60), kNow).hasActiveLongConnection);
  }
}

TEST(LongConnectionSnapshot, JsonKeys) {
  // The JSON form must be exactly these four camelCase keys; the whole object is compared, so an
  // extra key also fails.
  LongConnectionSnapshot s{true, 2, {"a.example"}, 120};
  EXPECT_EQ(nlohmann::json(s),
            nlohmann::json::parse(R"({"hasActiveLongConnection": true, "count": 2,
                                      "hosts": ["a.example"], "maxDurationSeconds": 120})"));
}

// --- the guard ---------------------------------------------------------------

// The connections the guard sees, changed by the test while it runs.
class Connections {
 public:
  void Set(std::vector<RawConnection> list) {
    // Replacing the list also clears a failure, so Fail must come after Set when a test wants the
    // next read to fail.
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    fail_ = false;
  }
  void Fail() {
    // Every read fails until the next Set.
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  // Counts every read, failed ones included; atomic so the test can read it while the guard is
  // reading connections.
  int Reads() const { return reads_.load(); }
  ConnectionSource Source() {
    // The returned source captures this, so the Connections object must outlive the guard; in
    // GuardTest conns_ is declared before guard_ and is therefore destroyed after it.
    return [this]() -> Result<std::vector<RawConnection>> {
      // Counted before the lock and the failure check, so a failed read still counts.
      ++reads_;
      std::lock_guard lock(mu_);
      if (fail_) return tev::Fail("connection refused");
      // A copy is returned under the lock, so a concurrent Set cannot change the list the guard is
      // examining.
      return list_;
    };
  }

 private:
  mutable std::mutex mu_;
  std::vector<RawConnection> list_;
  bool fail_ = false;
  std::atomic<int> reads_{0};
};

// Connections that stay long whenever the clock reads: started at the
// fake clock's origin, far in the past of every tick.
std::vector<RawConnection> longOnes() {
  // Zero traffic is enough because the host holds a keyword; the start is then moved a day before
  // kNow, far beyond the 30-minute wait, so the age stays above the minimum at every tick.
  RawConnection c = conn("chatgpt.com", 0s, 0, 0);
  c.start = FormatRFC3339(kNow - 24h);
  return {c};
}

class GuardTest : public ::testing::Test {
 protected:
  // One restart the guard asked for, with the fake-clock time it happened, so tests can tell which
  // tick triggered it.
  struct RestartCall {
    std::string reason;
    WallTime at;
  };

  DisruptiveActionGuard& make(AppBehavior b = {}) {
    // Each call replaces the guard and destroys any previous one, so table tests get a fresh guard
    // per case.
    behavior_ = b;
    guard_ = std::make_unique<DisruptiveActionGuard>(
        clock_, sink_, [this] { return behavior_; },
        [this](const Context&, std::string_view reason) -> Status {
          std::lock_guard lock(mu_);
          restarts_.push_back({std::string(reason), clock_.Now()});
          return restartResult_;
        },
        [](std::string_view, const std::string&) {}, GuardOptions{conns_.Source(), 10s});
    return *guard_;
  }

  std::vector<RestartCall> restarts() const {
    // A copy taken under the lock, so indexing it cannot race with an append by the guard.
    std::lock_guard lock(mu_);
    return restarts_;
  }
  std::vector<std::string> notices(const std::string& name) const {
    // Collects the first argument, as a string, of each sink event with this name, such as
    // "notify-success", in emission order.
    std::vector<std::string> out;
    for (const auto& e : sink_.Events()) {
      if (e.name == name) out.push_back(e.args[0].get<std::string>());
    }
    return out;
  }
  // Queues an action and waits until it sleeps towards its first tick.
  void queue(std::string_view reason) {
    // Sleep calls are counted before queuing, so waiting for one more means the new action is
    // itself asleep and the next Advance reaches it.
    std::size_t before = clock_.SleepCalls();
    guard_->QueuePending(reason);
    ASSERT_TRUE(clock_.WaitForSleepCalls(before + 1, deadline()));
  }
  // Moves one tick on and waits until every waiting action has handled it
  // (each is asleep again, or has ended).
  void tick(std::size_t sleepCallsAfter) {
    clock_.Advance(10s);
    // sleepCallsAfter is the running total: with one action queued (1 sleep), the first tick must
    // bring it to 2 and the third to 4, hence tick(i + 1).
    ASSERT_TRUE(clock_.WaitForSleepCalls(sleepCallsAfter, deadline()));
  }
  // Bounds every wait of a test.
  const Context& deadline() const { return limit_.ctx; }
  bool settled() {
    // Polls for up to 30 s until nothing waits; used where an action ends without sleeping again,
    // so no sleep count can be awaited.
    return tev::test::Eventually([&] { return guard_->Pending().empty(); }, 30s);
  }

  void TearDown() override {
    // The guard goes first, while the clock, sink and connection source it calls into still exist,
    // and before the deadline context is cancelled.
    guard_.reset();
    limit_.cancel();
  }

  FakeClock clock_;
  tev::test::RecordingSink sink_;
  Connections conns_;
  AppBehavior behavior_;
  mutable std::mutex mu_;
  std::vector<RestartCall> restarts_;
  Status restartResult_;
  ContextPair limit_ = WithTimeout(Context::Background(), 120s);
  // Declared last, so it is destroyed before every member its callbacks use.
  std::unique_ptr<DisruptiveActionGuard> guard_;
};

TEST_F(GuardTest, RefusesOnlyBackgroundRestartsWithProtectionOn) {
  struct Case {
    const char* name;
    bool protection, defer;
    std::string reason;
    bool connectionsFail;
    bool refused;
  } cases[] = {
      {"background reason, long connection", true, true, "dns-change", false, true},
      {"subscription refresh", true, true, "subscription-update", false, true},
      {"internal restart", true, true, "internal", false, true},
      {"manual", true, true, "manual", false, false},
      {"tun-toggle", true, true, "tun-toggle", false, false},
      {"system-proxy-toggle", true, true, "system-proxy-toggle", false, false},
      {"config-switch", true, true, "config-switch", false, false},
      {"config-save", true, true, "config-save", false, false},
      {"deferral off", true, false, "dns-change", false, false},
      {"protection off", false, true, "dns-change", false, false},
      {"both off", false, false, "dns-change", false, false},
      {"connections unreadable", true, true, "dns-change", true, false},
  };
  // Only the three background reasons here are refused, and only with protection and deferral both
  // on and the connections readable; an unreadable list lets even a background restart through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppBehavior b;
    b.longConnectionProtection = c.protection;
    b.deferRestartWhenActive = c.defer;
    // A fresh guard per case, with this case's switches.
    DisruptiveActionGuard& g = make(b);
    // Both a.example connections qualify by traffic (9000 B down, 5000 B up) and the traffic-free
    // b.example does not, so a refusal carries count 2 and one deduplicated host.
    std::vector<RawConnection> list = {conn("a.example", 0s, 0, 9000), conn("b.example", 0s, 0, 0),
                                       conn("a.example", 0s, 5000, 0)};
    // Ages come from the fixture's clock_, the one the guard was given, not from kNow; each start
    // is 5 minutes back.
    for (RawConnection& r : list) r.start = FormatRFC3339(clock_.Now() - 5min);
    conns_.Set(list);
    // After Set, since Set clears the failure flag.
    if (c.connectionsFail) conns_.Fail();
    std::optional<LongConnectionActiveError> got = g.Check(c.reason);
    ASSERT_EQ(got.has_value(), c.refused);
    if (!got) continue;
    EXPECT_EQ(*got, (LongConnectionActiveError{c.reason, 2, {"a.example"}}));
  }
}

TEST(LongConnectionActiveError, TextAndIdentity) {
  Error e = LongConnectionActiveError{"dns-change", 2, {"chatgpt.com", "figma.com"}}.ToError();
  EXPECT_EQ(e.Text(),
            "Отложено из-за длительных соединений: dns-change (обнаружено соединений: 2: "
            "chatgpt.com, figma.com)");
  EXPECT_TRUE(IsError(e, ErrLongConnectionActive));
  // IsError matches by the ErrLongConnectionActive identity, which survives %w wrapping; the last
  // check shows the same words alone do not match.
  Error wrapped = Errorf("restart core failed: %w", e);
  EXPECT_TRUE(IsError(wrapped, ErrLongConnectionActive));
  EXPECT_FALSE(IsError(Error("Отложено из-за длительных соединений"), ErrLongConnectionActive));
}

TEST_F(GuardTest, RestartsAtTheFirstTickWithoutLongConnections) {
  DisruptiveActionGuard& g = make();
  conns_.Set(longOnes());
  // The deadline is 30 minutes after this time, by the fake clock.
  const WallTime queued = clock_.Now();
  // Queued directly rather than through queue(), so Pending can be checked before the action
  // reaches its first sleep.
  g.QueuePending("dns-change");
  ASSERT_EQ(g.Pending().size(), 1u);
  EXPECT_EQ(g.Pending()[0].reason, "dns-change");
  EXPECT_EQ(g.Pending()[0].deadline, queued + 30min);
  ASSERT_TRUE(clock_.WaitForSleepCalls(1, deadline()));
  EXPECT_EQ(conns_.Reads(), 0);  // nothing is looked at before the first tick

  // Three ticks with long connections still open: each reads the list once (reads 1 to 3) and
  // sleeps again (sleep calls 2 to 4), without restarting.
  for (std::size_t i = 1; i <= 3; ++i) {
    tick(i + 1);
    EXPECT_EQ(conns_.Reads(), static_cast<int>(i));
  }
  EXPECT_TRUE(restarts().empty());
  EXPECT_TRUE(notices("notify-success").empty());

  // The fourth tick finds nothing long and restarts at 4 x 10 s = queued + 40 s; it ends without
  // sleeping, hence settled() rather than tick().
  conns_.Set({});
  clock_.Advance(10s);
  ASSERT_TRUE(settled());
  ASSERT_EQ(restarts().size(), 1u);
  EXPECT_EQ(restarts()[0].reason, "dns-change");
  EXPECT_EQ(restarts()[0].at, queued + 40s);
  EXPECT_EQ(notices("notify-success"),
            std::vector<std::string>{
                "Длительные соединения завершены, выполняется отложенная задача (dns-change)"});
  EXPECT_TRUE(notices("notify-error").empty());
}

TEST_F(GuardTest, GivesUpAtTheFirstTickAfterThirtyMinutes) {
  DisruptiveActionGuard& g = make();
  conns_.Set(longOnes());
  queue("subscription-update");
  // Ticks at 10 s … 1800 s: still waiting at the deadline itself.
  for (std::size_t i = 1; i <= 180; ++i) {
    tick(i + 1);
    // A failed ASSERT inside tick only leaves tick, so the loop stops here instead of running the
    // remaining waits.
    if (HasFatalFailure()) return;
  }
  // One read per tick, including the one exactly at the deadline of 1800 s.
  EXPECT_EQ(conns_.Reads(), 180);
  EXPECT_TRUE(notices("notify-error").empty());
  ASSERT_EQ(g.Pending().size(), 1u);

  // The 181st tick, at 1810 s, is past the deadline: the action gives up without reading, posts
  // one error notice and never restarts.
  clock_.Advance(10s);
  ASSERT_TRUE(settled());
  EXPECT_EQ(notices("notify-error"),
            std::vector<std::string>{"Отложенный перезапуск отменён: длительные соединения так и "
                                     "не завершились (subscription-update)"});
  EXPECT_EQ(conns_.Reads(), 180);  // no snapshot after the deadline
  EXPECT_TRUE(restarts().empty());
  EXPECT_TRUE(notices("notify-success").empty());
}

TEST_F(GuardTest, EveryRefusalWaitsOnItsOwn) {
  DisruptiveActionGuard& g = make();
  conns_.Set(longOnes());
  queue("dns-change");
  // Five seconds apart, so their ticks interleave: the first at 10 s, 20 s and on, the second at
  // 15 s, 25 s and on.
  clock_.Advance(5s);
  queue("dns-change");
  // Two refusals with the same reason stay two actions; they are not merged.
  EXPECT_EQ(g.Pending().size(), 2u);

  conns_.Set({});
  clock_.Advance(5s);  // the first one's tick
  // Only the first restarts at 10 s; the second still waits for its own tick.
  ASSERT_TRUE(tev::test::Eventually(
      [&] { return restarts().size() == 1 && g.Pending().size() == 1; }, 30s));
  clock_.Advance(5s);  // the second one's
  ASSERT_TRUE(settled());
  ASSERT_EQ(restarts().size(), 2u);
  // The restarts are 5 s apart, the gap between the two queue times.
  EXPECT_EQ(restarts()[1].at - restarts()[0].at, 5s);
  EXPECT_EQ(notices("notify-success").size(), 2u);
}

TEST_F(GuardTest, UnreadableConnectionsLetTheRestartRun) {
  make();
  conns_.Set(longOnes());
  queue("dns-change");
  // Failing only after queuing, so the first tick's read is the failing one; it counts as no long
  // connections and the restart runs.
  conns_.Fail();
  clock_.Advance(10s);
  ASSERT_TRUE(settled());
  EXPECT_EQ(restarts().size(), 1u);
}

TEST_F(GuardTest, AFailedRestartIsReportedADeferredOneIsNot) {
  struct Case {
    const char* name;
    Status result;
    std::vector<std::string> errors;
  } cases[] = {
      {"failed", tev::Fail("Не удалось запустить ядро: X"), {"Не удалось запустить ядро: X"}},
      {"deferred again",
       tev::Fail(LongConnectionActiveError{"dns-change", 1, {"a"}}.ToError()),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink keeps events from earlier cases, so only events after this mark are compared.
    std::size_t events = sink_.Events().size();
    make();
    // Set after make because the restart callback reads it when called, at the first tick.
    restartResult_ = c.result;
    // Nothing is long, so the first tick restarts and the result decides the notice: a plain
    // failure posts its text as an error, a repeated deferral posts nothing.
    conns_.Set({});
    queue("dns-change");
    clock_.Advance(10s);
    ASSERT_TRUE(settled());
    std::vector<std::string> errors;
    auto all = sink_.Events();
    for (std::size_t i = events; i < all.size(); ++i) {
      if (all[i].name == "notify-error") errors.push_back(all[i].args[0].get<std::string>());
    }
    EXPECT_EQ(errors, c.errors);
  }
}

TEST_F(GuardTest, StopAndTheApplicationsEndDropWaitingActions) {
  for (bool byAppContext : {false, true}) {
    SCOPED_TRACE(byAppContext ? "application context ends" : "guard stops");
    DisruptiveActionGuard& g = make();
    auto [app, endApp] = WithCancel(Context::Background());
    // Ending this context must drop the waiting actions just as Stop does.
    g.SetAppContext(app);
    // Nothing is long, so any action that survived would restart at the next tick.
    conns_.Set({});
    queue("dns-change");
    queue("route-services");
    if (byAppContext) {
      endApp();
      ASSERT_TRUE(settled());
    } else {
      // Stop empties Pending before it returns, with no wait needed.
      g.Stop();
      EXPECT_TRUE(g.Pending().empty());
      g.QueuePending("dns-change");  // refused once stopped
      EXPECT_TRUE(g.Pending().empty());
      endApp();
    }
    // A full tick later nothing has restarted or emitted; the sink is shared by both iterations,
    // so the second check covers the first as well.
    clock_.Advance(10s);
    EXPECT_TRUE(restarts().empty());
    EXPECT_TRUE(sink_.Events().empty());
  }
}

}  // namespace
}  // namespace tev::appcore
