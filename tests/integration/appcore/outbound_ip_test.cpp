// The outbound-address detector against echo servers on 127.0.0.1 and ::1
// and devcore as the core's proxy: how answers are judged per family, the
// first valid answer of a staggered list, the failure report, the cache per
// routing situation, merged concurrent callers, the fall-back to a direct
// check when the core's port is closed, and the route-mismatch answer.
#include "core/appcore/outbound_ip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "echo_server.h"
#include "harness.h"

namespace tev::appcore {
namespace {

using namespace std::chrono_literals;
using tev::test::EchoServer;
using tev::test::Eventually;

const std::string kAllFailed = "Все проверочные сайты недоступны или проверка превысила таймаут";

// The routing inputs as a test changes them, and how often they were read.
class StateBox {
 public:
  void Set(OutboundRouteInputs in) {
    std::lock_guard lock(mu_);
    in_ = std::move(in);
  }
  OutboundRouteInputs Get() {
    std::lock_guard lock(mu_);
    ++reads_;
    return in_;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  OutboundRouteInputs in_;
  int reads_ = 0;
};

// A detector over the given lists with the test's state, port and log.
class OutboundIP : public ::testing::Test {
 protected:
  std::unique_ptr<OutboundIPDetector> make(OutboundIPEndpoints lists,
                                           OutboundIPOptions options = {}) {
    if (!options.clock) options.clock = &clock_;
    return std::make_unique<OutboundIPDetector>(
        std::move(lists), [this] { return state_.Get(); },
        [this] {
          ++portReads_;
          return port_.load();
        },
        [this](const std::string& line) {
          std::lock_guard lock(logMu_);
          logged_.push_back(line);
        },
        options);
  }

  // Direct lists only: the route stays direct.
  static OutboundIPEndpoints direct(std::vector<std::string> v6, std::vector<std::string> v4) {
    return OutboundIPEndpoints{{}, {}, std::move(v6), std::move(v4)};
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(logMu_);
    return logged_;
  }

  // The IPv6 loopback, where this machine has one.
  EchoServer& v6() {
    if (!v6_) v6_ = std::make_unique<EchoServer>("::1");
    return *v6_;
  }

  FakeClock clock_;
  StateBox state_;
  std::atomic<int> port_{0};
  std::atomic<int> portReads_{0};
  std::mutex logMu_;
  std::vector<std::string> logged_;
  EchoServer v4_;
  std::unique_ptr<EchoServer> v6_;
};

// The trimmed answer must be an address of the family asked for; a mapped
// IPv4 address counts as IPv4; only the first 64 bytes are read; any status
// but 200 fails. Each body is served to both families at once.
TEST_F(OutboundIP, AnswersAreJudgedByFamily) {
  if (!v6().Up()) GTEST_SKIP() << "no IPv6 loopback here";
  struct Case {
    std::string body;
    int status;
    std::string want4;  // the address, or message4
    std::string want6;
  };
  const std::string a64(64, 'a');
  const Case cases[] = {
      {"203.0.113.7\n", 200, "203.0.113.7", "expected IPv6 but got IPv4: 203.0.113.7"},
      {" \t198.51.100.1\r\n", 200, "198.51.100.1", "expected IPv6 but got IPv4: 198.51.100.1"},
      {"2001:db8::1\n", 200, "expected IPv4 but got IPv6: 2001:db8::1", "2001:db8::1"},
      {"::ffff:192.0.2.1", 200, "192.0.2.1", "expected IPv6 but got IPv4: ::ffff:192.0.2.1"},
      {"::FFFF:c000:201", 200, "192.0.2.1", "expected IPv6 but got IPv4: ::FFFF:c000:201"},
      {"::ffff:1:c000:201", 200, "expected IPv4 but got IPv6: ::ffff:1:c000:201",
       "::ffff:1:c000:201"},
      {"<html>blocked</html>", 200, "invalid IP: <html>blocked</html>",
       "invalid IP: <html>blocked</html>"},
      {"01.2.3.4", 200, "invalid IP: 01.2.3.4", "invalid IP: 01.2.3.4"},
      {"fe80::1%eth0", 200, "invalid IP: fe80::1%eth0", "invalid IP: fe80::1%eth0"},
      {"1:2:3:4:5:6:7:8:9", 200, "invalid IP: 1:2:3:4:5:6:7:8:9", "invalid IP: 1:2:3:4:5:6:7:8:9"},
      {"", 200, "invalid IP: ", "invalid IP: "},
      // Past 64 bytes nothing is read: the spaces hide the tail.
      {"192.0.2.9" + std::string(60, ' ') + "tail", 200, "192.0.2.9",
       "expected IPv6 but got IPv4: 192.0.2.9"},
      {std::string(100, 'a'), 200, "invalid IP: " + a64, "invalid IP: " + a64},
      {"192.0.2.1", 503, "HTTP 503", "HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("body \"" + c.body + "\" status " + std::to_string(c.status));
    v4_.Say("/ip", c.body, c.status);
    v6().Say("/ip", c.body, c.status);
    auto d = make(direct({v6().Url("/ip")}, {v4_.Url("/ip")}));
    Result<OutboundIPResult> r = d->GetOutboundIP(true);
    ASSERT_TRUE(r);
    // Each family has either an address or the reason it has none.
    EXPECT_TRUE(r->ipv4.empty() != r->message4.empty()) << r->ipv4 << " / " << r->message4;
    EXPECT_TRUE(r->ipv6.empty() != r->message6.empty()) << r->ipv6 << " / " << r->message6;
    EXPECT_EQ(r->ipv4.empty() ? r->message4 : r->ipv4, c.want4);
    EXPECT_EQ(r->ipv6.empty() ? r->message6 : r->ipv6, c.want6);
    EXPECT_EQ(r->source4, r->ipv4.empty() ? "" : v4_.Url("/ip").substr(7));
    EXPECT_EQ(r->source6, r->ipv6.empty() ? "" : v6().Url("/ip").substr(7));
    EXPECT_EQ(r->preferred, r->ipv6.empty() ? r->ipv4 : r->ipv6);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->mode, "direct");
  }
}

// A direct request keeps to its family: an IPv4 server on the IPv6 list
// (and the other way round) is never reached, whatever it would say.
TEST_F(OutboundIP, DirectRequestsKeepToTheirFamily) {
  if (!v6().Up()) GTEST_SKIP() << "no IPv6 loopback here";
  v4_.EchoAddress("/ip");
  v6().EchoAddress("/ip");
  auto d = make(direct({v4_.Url("/ip"), v6().Url("/ip")}, {v6().Url("/ip"), v4_.Url("/ip")}));
  Result<OutboundIPResult> r = d->GetOutboundIP(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ipv4, "127.0.0.1");
  EXPECT_EQ(r->ipv6, "::1");
  EXPECT_EQ(r->preferred, "::1");
  EXPECT_EQ(r->source6, v6().Url("/ip").substr(7));
  EXPECT_EQ(r->source4, v4_.Url("/ip").substr(7));
  EXPECT_EQ(r->source, r->source6);
  EXPECT_EQ(r->message, "");
}

// Endpoints start one after another without waiting for the earlier ones:
// the first valid answer wins, whichever endpoint gives it, and a failed
// or slow endpoint only costs its own answer.
TEST_F(OutboundIP, TheFirstValidAnswerOfTheListWins) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;  // the IPv4 list, in order
    std::string wantIP, wantPath;
  };
  v4_.Say("/a", "192.0.2.1");
  v4_.Say("/b", "192.0.2.2");
  v4_.Hold("/held", "192.0.2.3");
  v4_.Say("/broken", "192.0.2.4", 500);
  v4_.Say("/v6", "2001:db8::5");
  const Case cases[] = {
      {"slow first, fast second", {"/held", "/b"}, "192.0.2.2", "/b"},
      {"failing first", {"/broken", "/b"}, "192.0.2.2", "/b"},
      {"IPv6 text on the IPv4 list", {"/v6", "/held", "/a"}, "192.0.2.1", "/a"},
      {"fast first, slow second", {"/a", "/held"}, "192.0.2.1", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls;
    for (const std::string& p : c.paths) urls.push_back(v4_.Url(p));
    int heldBefore = v4_.Hits("/held");
    auto d = make(direct({}, urls));
    Result<OutboundIPResult> r = d->GetOutboundIP(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ipv4, c.wantIP);
    EXPECT_EQ(r->preferred, c.wantIP);
    EXPECT_EQ(r->source4, v4_.Url(c.wantPath).substr(7));
    EXPECT_EQ(r->source, r->source4);
    EXPECT_EQ(r->message4, "");
    EXPECT_EQ(r->message, "");
    // A held endpoint before the winner was asked first, and is still
    // waiting: the answer did not wait for it.
    if (c.paths[0] == "/held") {
      EXPECT_TRUE(Eventually([&] { return v4_.Hits("/held") == heldBefore + 1; }));
    }
  }
}

// Without IPv6 the IPv4 answer is the headline and its endpoint the source.
TEST_F(OutboundIP, WithoutIPv6TheIPv4AnswerLeads) {
  v4_.EchoAddress("/ip");
  std::string refused = "http://127.0.0.1:" + std::to_string(tev::test::FreePort()) + "/";
  auto d = make(direct({refused}, {v4_.Url("/ip")}));
  Result<OutboundIPResult> r = d->GetOutboundIP(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ipv6, "");
  EXPECT_NE(r->message6, "");
  EXPECT_EQ(r->preferred, "127.0.0.1");
  EXPECT_EQ(r->source, r->source4);
  EXPECT_EQ(r->message, "");
  EXPECT_TRUE(logged().empty());
}

// No endpoint answers: the result says so, is complete, goes to the
// application log as an error, and is not kept: the next call asks again.
// Endpoints that fail fast and endpoints that never answer alike.
TEST_F(OutboundIP, NoAnswerIsReportedLoggedAndNotCached) {
  v4_.Say("/down", "x", 502);
  v4_.Hold("/silent", "192.0.2.1");
  // The IPv6 side: the same on ::1, else a port that refuses.
  std::string refused6 = "http://[::1]:" + std::to_string(tev::test::FreePort()) + "/";
  if (v6().Up()) {
    v6().Say("/down", "x", 502);
    v6().Hold("/silent", "2001:db8::1");
  }
  auto url6 = [&](const std::string& path) { return v6().Up() ? v6().Url(path) : refused6; };
  for (std::string path : {"/down", "/silent"}) {
    SCOPED_TRACE(path);
    // A silent endpoint is given up quickly; one that answers 502 has all
    // the time it needs (a loaded Wine run took more than 300 ms for it).
    OutboundIPOptions quick;
    quick.requestTimeout = path == "/silent" ? 300ms : 5000ms;
    auto d = make(direct({url6(path)}, {v4_.Url(path)}), quick);
    std::size_t logs = logged().size();
    int hits = v4_.Hits(path);
    for (int round = 1; round <= 2; ++round) {
      Result<OutboundIPResult> r = d->GetOutboundIP(false);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->message, kAllFailed);
      EXPECT_TRUE(r->complete);
      EXPECT_EQ(r->preferred, "");
      EXPECT_EQ(r->mode, "direct");
      if (path == "/down") {
        EXPECT_EQ(r->message4, "HTTP 502");
        if (v6().Up()) {
          EXPECT_EQ(r->message6, "HTTP 502");
        }
      }
      EXPECT_TRUE(Eventually([&] { return v4_.Hits(path) >= hits + round; }));
      ASSERT_EQ(logged().size(), logs + static_cast<std::size_t>(round));
      EXPECT_EQ(logged().back(), "Ошибка определения исходящего IP: " + kAllFailed);
    }
  }
}

// A result is kept 10 s for its situation; another situation (the system
// proxy switched on, though the core is stopped and the route stays
// direct) measures anew; `force` always does.
TEST_F(OutboundIP, ResultsAreKeptPerSituationForTenSeconds) {
  v4_.EchoAddress("/ip");
  auto d = make(direct({}, {v4_.Url("/ip")}));
  state_.Set({false, false, false, "p1"});
  auto detect = [&](bool force) {
    Result<OutboundIPResult> r = d->GetOutboundIP(force);
    EXPECT_TRUE(r);
    EXPECT_EQ(r ? r->ipv4 : "", "127.0.0.1");
    return v4_.Hits("/ip");
  };
  EXPECT_EQ(detect(false), 1);
  EXPECT_EQ(detect(false), 1);
  clock_.Advance(9s);
  EXPECT_EQ(detect(false), 1);
  state_.Set({false, true, false, "p1"});
  EXPECT_EQ(detect(false), 2);
  EXPECT_EQ(detect(false), 2);
  state_.Set({false, false, false, "p1"});
  EXPECT_EQ(detect(false), 2);  // the first situation's result, 9 s old
  state_.Set({false, false, false, "p2"});
  EXPECT_EQ(detect(false), 3);
  state_.Set({false, false, false, "p1"});
  clock_.Advance(1s);
  EXPECT_EQ(detect(false), 4);  // 10 s old: gone
  EXPECT_EQ(detect(true), 5);
  EXPECT_EQ(detect(false), 5);
}

// Callers of one situation while a detection runs share it: one request
// for both, one answer.
TEST_F(OutboundIP, ConcurrentCallersShareOneDetection) {
  v4_.Hold("/ip", "192.0.2.77");
  auto d = make(direct({}, {v4_.Url("/ip")}));
  std::vector<Result<OutboundIPResult>> results(2, Result<OutboundIPResult>(Fail("not run")));
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < 2; ++i) {
    // Forced: the cache cannot serve the second caller.
    callers.emplace_back([&, i] { results[i] = d->GetOutboundIP(true); });
  }
  ASSERT_TRUE(Eventually([&] { return state_.Reads() == 2 && v4_.Hits("/ip") == 1; }));
  // A second detection would ask the endpoint again; give it the chance.
  EXPECT_FALSE(Eventually([&] { return v4_.Hits("/ip") > 1; }, 1s));
  v4_.Release();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(v4_.Hits("/ip"), 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->ipv4, "192.0.2.77");
  }
}

// The proxy or TUN route needs the core's port to take connections; a
// closed or unknown port means the check runs directly and says so.
TEST_F(OutboundIP, AClosedProxyPortMeansADirectCheck) {
  v4_.EchoAddress("/direct");
  v4_.EchoAddress("/proxied");
  OutboundIPEndpoints lists{{}, {v4_.Url("/proxied")}, {}, {v4_.Url("/direct")}};
  auto d = make(lists);
  struct Case {
    OutboundRouteInputs in;
    int port;
  };
  const Case cases[] = {
      {{false, true, true, "p"}, tev::test::FreePort()},
      {{true, false, true, "p"}, tev::test::FreePort()},
      {{false, true, true, "p"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OutboundIPCacheKey(c.in) + " port " + std::to_string(c.port));
    state_.Set(c.in);
    port_ = c.port;
    Result<OutboundIPResult> r = d->GetOutboundIP(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mode, "direct");
    EXPECT_EQ(r->ipv4, "127.0.0.1");
    EXPECT_EQ(r->source4, v4_.Url("/direct").substr(7));
  }
  EXPECT_EQ(v4_.Hits("/proxied"), 0);
}

// With the system proxy or TUN on and the core answering, the echo is
// asked through the core's mixed port (devcore, a real process): its
// traffic counters show the bytes, the direct endpoints stay unasked.
TEST_F(OutboundIP, TheProxyRouteGoesThroughTheCore) {
  auto core = tev::test::Devcore::Start();
  ASSERT_TRUE(core);
  v4_.EchoAddress("/proxied");
  v4_.EchoAddress("/direct");
  std::vector<std::string> proxied6;
  if (v6().Up()) {
    v6().EchoAddress("/proxied");
    proxied6.push_back(v6().Url("/proxied"));
  }
  OutboundIPEndpoints lists{proxied6, {v4_.Url("/proxied")}, {}, {v4_.Url("/direct")}};
  auto d = make(lists);
  port_ = core->MixedPort();
  auto downloaded = [&] {
    return core->ApiJson("/connections").value("downloadTotal", std::int64_t{0});
  };
  struct Case {
    OutboundRouteInputs in;
    std::string mode;
  };
  const Case cases[] = {{{false, true, true, "p"}, "proxy"},
                        {{true, true, true, "p"}, "tun-route"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    state_.Set(c.in);
    std::int64_t before = downloaded();
    int hits = v4_.Hits("/proxied");
    Result<OutboundIPResult> r = d->GetOutboundIP(false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->ipv4, "127.0.0.1");
    EXPECT_EQ(r->source4, v4_.Url("/proxied").substr(7));
    if (v6().Up()) {
      EXPECT_EQ(r->ipv6, "::1") << r->message6;
      EXPECT_EQ(r->preferred, "::1");
    }
    EXPECT_GT(v4_.Hits("/proxied"), hits);
    EXPECT_TRUE(Eventually([&] { return downloaded() > before; }));
  }
  EXPECT_EQ(v4_.Hits("/direct"), 0);
}

// A page that expects another route than the current one gets an
// incomplete answer at once: no port check, no request.
TEST_F(OutboundIP, ARouteMismatchAnswersAtOnce) {
  v4_.EchoAddress("/ip");
  auto d = make(OutboundIPEndpoints{{}, {v4_.Url("/ip")}, {}, {v4_.Url("/ip")}});
  port_ = tev::test::FreePort();
  struct Case {
    OutboundRouteInputs in;
    std::string expected, current;
  };
  const Case cases[] = {
      {{true, false, true, "p"}, "proxy", "tun-route"},
      {{false, true, true, "p"}, "direct", "proxy"},
      {{false, true, false, "p"}, "proxy", "direct"},  // the core is not running
      {{false, false, false, "p"}, "tun-route", "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected + " while " + c.current);
    state_.Set(c.in);
    Result<OutboundIPResult> r = d->GetOutboundIPForRoute(false, c.expected);
    ASSERT_TRUE(r);
    OutboundIPResult want;
    want.mode = c.current;
    want.message = "Переключение маршрута: expected=" + c.expected + " current=" + c.current;
    want.complete = false;
    EXPECT_EQ(*r, want);
  }
  EXPECT_EQ(v4_.TotalHits(), 0);
  EXPECT_EQ(portReads_.load(), 0);

  // The expected route, or none, measures.
  state_.Set({false, false, false, "p"});
  for (std::string expected : {"direct", ""}) {
    Result<OutboundIPResult> r = d->GetOutboundIPForRoute(true, expected);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->ipv4, "127.0.0.1");
  }
}

// The page's record has exactly these keys.
TEST(OutboundIPResultJson, HasThePagesKeys) {
  nlohmann::json j = OutboundIPResult{};
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"complete", "ipv4", "ipv6", "message", "message4", "message6",
                                      "mode", "preferred", "source", "source4", "source6"}));
}

}  // namespace
}  // namespace tev::appcore
