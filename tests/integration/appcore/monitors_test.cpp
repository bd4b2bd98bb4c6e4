// The live monitors against devcore as the core, with real traffic through
// its mixed port: traffic totals in both counting modes, the connection list
// and closing a connection, the core's log lines, a core killed under the
// monitors; and the traffic reader and the connection monitor against
// controllers that answer garbage, errors, or slowly.
#include <httplib.h>

#include <optional>
#include <thread>

#include "core/clash/controller_access.h"
#include "core/clash/controller_client.h"
#include "core/sys/child.h"
#include "core/traffic/stream.h"

#include "supervisor_fixture.h"

namespace tev::appcore::test {
namespace {

using json = nlohmann::json;
using tev::test::Fetch;
using tev::test::OriginServer;
using tev::test::RawConn;

// 16 KB every 100 ms for about two seconds: a connection that moves bytes
// across several samples.
void Drip(const httplib::Request&, httplib::Response& res) {
  auto sent = std::make_shared<int>(0);
  res.set_chunked_content_provider("application/octet-stream",
                                   [sent](std::size_t, httplib::DataSink& sink) {
                                     if (*sent == 20) {
                                       sink.done();
                                       return true;
                                     }
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     static const std::string block(16 * 1024, 'd');
                                     ++*sent;
                                     return sink.write(block.data(), block.size());
                                   });
}

// Every connection goes through the upstream devcore, so that proxied
// traffic really flows.
class Monitors : public UpstreamFixture {
 protected:
  void SetUp() override {
    UpstreamFixture::SetUp();
    if (HasFatalFailure()) return;
    replaceProfile(throughUpstream("via-http"));
  }

  // A controller whose user core runs; `clock` drives the watchdog.
  Controller& running(Clock* clock = nullptr, const std::string& logLevel = "error") {
    Controller& c = make(clock, QuietProxy());
    AppBehavior b = c.Behavior.Get();
    b.logLevel = logLevel;
    EXPECT_TRUE(c.Behavior.SetAndSave(b));
    runUserCore(c);
    return c;
  }

  tev::test::HttpReply throughCore(const std::string& path) const {
    tev::test::RequestOptions o;
    o.proxy = "http://127.0.0.1:" + std::to_string(mixedPort_);
    return Fetch(origin_.Url(path), o);
  }

  // The last "traffic-data" snapshot so far (null before the first).
  json lastTraffic() const {
    json last;
    for (const auto& e : sink_.Events()) {
      if (e.name == "traffic-data") last = e.args.at(0);
    }
    return last;
  }
  std::int64_t downloaded() const {
    json t = lastTraffic();
    return t.is_object() ? t.value("downloadTotalRaw", std::int64_t{0}) : 0;
  }
  std::size_t count(const std::string& name, std::size_t from = 0) const {
    std::size_t n = 0;
    for (const auto& e : eventsSince(from)) n += e.name == name ? 1 : 0;
    return n;
  }
  // The connection lists of "connections-update" since `from`.
  std::vector<json> connectionLists(std::size_t from) const {
    std::vector<json> out;
    for (const auto& e : eventsSince(from)) {
      if (e.name == "connections-update") out.push_back(e.args.at(0).at("connections"));
    }
    return out;
  }
  // The id of the connection to the origin server in the last list since `from`.
  std::string originConnection(std::size_t from) const {
    std::vector<json> lists = connectionLists(from);
    if (lists.empty()) return {};
    for (const json& c : lists.back()) {
      if (c["metadata"]["destinationPort"] == std::to_string(origin_.Port())) return c["id"];
    }
    return {};
  }
  bool coreLogged(std::size_t from, std::string_view needle) const {
    for (const auto& e : eventsSince(from)) {
      if (e.name != "log-message") continue;
      const json& entry = e.args.at(0);
      if (entry["source"] == "core" &&
          entry["payload"].get<std::string>().find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // A tunnel through the user's core to the origin server, held open.
  std::unique_ptr<RawConn> openTunnel() const {
    auto conn = std::make_unique<RawConn>(static_cast<std::uint16_t>(mixedPort_));
    std::string target = "127.0.0.1:" + std::to_string(origin_.Port());
    EXPECT_TRUE(conn->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    std::string head = conn->ReadUntil("\r\n\r\n", 10s);
    EXPECT_NE(head.find(" 200"), std::string::npos) << head;
    return conn;
  }

  OriginServer origin_{{{"/drip", Drip}}};
};

// All traffic through the core counts, within a couple of samples.
TEST_F(Monitors, BytesThroughTheCoreReachTheTotals) {
  running();
  ASSERT_TRUE(sink_.WaitFor("traffic-data"));  // the stream is up
  tev::test::HttpReply r = throughCore("/bytes?n=400000");
  ASSERT_EQ(r.status, 200) << r.error;
  // The totals come from rate × time, so they only approximate the bytes.
  EXPECT_TRUE(Eventually([&] { return downloaded() >= 200000; })) << lastTraffic().dump();
  json t = lastTraffic();
  EXPECT_TRUE(t["down"].get<std::string>().ends_with("/s")) << t.dump();
  EXPECT_TRUE(t["downloadTotal"].get<std::string>().ends_with("KB")) << t.dump();
}

// Counting proxied traffic only: direct connections add nothing, a proxied
// one adds what it moved; switching the way of counting zeroes the totals.
TEST_F(Monitors, ProxyOnlyCountingSkipsDirectConnections) {
  Controller& c = running();
  ASSERT_TRUE(throughCore("/bytes?n=100000").status == 200);
  ASSERT_TRUE(Eventually([&] { return downloaded() > 0; }));

  std::size_t mark = sink_.Events().size();
  AppBehavior b = c.Behavior.Get();
  b.proxyTrafficOnly = true;
  ASSERT_TRUE(c.SaveAppBehavior(b));
  std::vector<json> changed;
  for (const auto& e : eventsSince(mark)) {
    if (e.name == "traffic-stat-mode-changed") changed.push_back(e.args.at(0));
  }
  EXPECT_EQ(changed, std::vector<json>{true});
  EXPECT_EQ(downloaded(), 0);

  ASSERT_TRUE(c.UpdateClashMode(Context::Background(), "direct"));
  mark = sink_.Events().size();
  ASSERT_EQ(throughCore("/drip").status, 200);
  EXPECT_GE(count("traffic-data", mark), 2u);  // sampling ran meanwhile
  EXPECT_EQ(downloaded(), 0) << lastTraffic().dump();

  ASSERT_TRUE(c.UpdateClashMode(Context::Background(), "rule"));
  ASSERT_EQ(throughCore("/drip").status, 200);
  // Seen in one sample, grown by the next: most of the 320 KB counts.
  EXPECT_TRUE(Eventually([&] { return downloaded() >= 64 * 1024; })) << lastTraffic().dump();
  EXPECT_LE(downloaded(), 20 * 16 * 1024 + 4096);
}

TEST_F(Monitors, ResetZeroesTheTotals) {
  Controller& c = running();
  ASSERT_TRUE(throughCore("/bytes?n=100000").status == 200);
  ASSERT_TRUE(Eventually([&] { return downloaded() > 0; }));
  c.ResetTrafficTotals();
  json t = lastTraffic();
  EXPECT_EQ(t["downloadTotalRaw"], 0);
  EXPECT_EQ(t["uploadTotal"], "0 B");
  EXPECT_EQ(t["down"], "0 B/s");
}

// A connection opened through the core is listed every second while the
// monitor runs, and goes when it is closed.
TEST_F(Monitors, ConnectionsAreListedAndClosed) {
  Controller& c = running();
  std::size_t mark = sink_.Events().size();
  c.StartConnectionMonitor();
  std::unique_ptr<RawConn> tunnel = openTunnel();
  std::string id;
  ASSERT_TRUE(Eventually([&] { return !(id = originConnection(mark)).empty(); }));

  Result<ConnectionsSnapshot> snap = c.GetConnections();
  ASSERT_TRUE(snap) << snap.error().Text();
  auto it = std::ranges::find(snap->connections, id, &traffic::ConnectionVO::id);
  ASSERT_NE(it, snap->connections.end());
  EXPECT_EQ(it->chains.front(), "via-http");
  EXPECT_EQ(it->metadata.network, "tcp");
  EXPECT_EQ(it->durationStr.size(), 5u) << it->durationStr;

  ASSERT_TRUE(clash::CloseConnection(id));
  EXPECT_TRUE(tunnel->WaitClosed(10s));
  std::size_t afterClose = sink_.Events().size();
  EXPECT_TRUE(Eventually([&] {
    return !connectionLists(afterClose).empty() && originConnection(afterClose).empty();
  }));

  // Stopped: nothing more comes.
  c.StopConnectionMonitor();
  std::size_t stopped = sink_.Events().size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count("connections-update", stopped), 0u);
}

// The core's lines arrive as "log-message" from the core, next to the
// application's own, and land in the process log.
TEST_F(Monitors, CoreLogLinesReachThePage) {
  Controller& c = running(nullptr, "info");
  std::size_t mark = sink_.Events().size();
  c.StartLogStream();
  EXPECT_TRUE(c.IsLogStreamRunning());
  // The stream sends nothing before its first line: ask until one comes.
  ASSERT_TRUE(Eventually([&] {
    throughCore("/generate_204");
    return coreLogged(mark, "[TCP]");
  })) << "no core line";
  c.LogApp("info", "строка приложения");
  bool appSeen = false;
  for (const auto& e : eventsSince(mark)) {
    if (e.name == "log-message" && e.args.at(0)["payload"] == "строка приложения") {
      appSeen = e.args.at(0)["source"] == "app";
    }
  }
  EXPECT_TRUE(appSeen);
  bool stored = false;
  for (const auto& e : logger::Buffer().GetAll()) {
    stored = stored || (e.source == "core" && e.payload.find("[TCP]") != std::string::npos);
  }
  EXPECT_TRUE(stored);
  c.StopLogStream();
  EXPECT_FALSE(c.IsLogStreamRunning());
}

// Killed under the monitors, the core comes back (the supervisor) and every
// monitor picks it up again by itself.
TEST_F(Monitors, MonitorsRecoverWhenTheCoreIsKilled) {
  Controller& c = running(nullptr, "info");
  c.StartLogStream();
  c.StartConnectionMonitor();
  ASSERT_TRUE(sink_.WaitFor("traffic-data"));
  std::uint32_t pid = CorePid();
  ASSERT_TRUE(sys::TerminateProcessByID(pid));
  ASSERT_TRUE(sink_.WaitFor("clash-exited"));
  ASSERT_TRUE(Eventually(
      [&] { return CorePid() != pid && c.GetAppState().isRunning && Listening(mixedPort_); }));

  std::size_t mark = sink_.Events().size();
  std::unique_ptr<RawConn> tunnel = openTunnel();
  EXPECT_TRUE(Eventually([&] { return !originConnection(mark).empty(); }));
  EXPECT_TRUE(Eventually([&] {
    throughCore("/generate_204");
    return coreLogged(mark, "[TCP]");
  }));
  std::int64_t before = downloaded();
  ASSERT_EQ(throughCore("/bytes?n=300000").status, 200);
  EXPECT_TRUE(Eventually([&] { return downloaded() >= before + 150000; })) << lastTraffic().dump();
  EXPECT_TRUE(c.IsLogStreamRunning());
}

// --- against controllers that misbehave ------------------------------------

class MisbehavingController : public ::testing::Test {
 protected:
  static traffic::StreamPacing quick() { return {std::chrono::milliseconds(400), 50ms}; }

  // Reads `path` of the test server until `errors` errors came; their texts.
  std::vector<std::string> streamErrors(const std::string& path, std::size_t errors,
                                        std::vector<double>* rates = nullptr) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    std::mutex mu;
    std::vector<std::string> seen;
    traffic::StreamTraffic(
        ctx, server_.Url(path),
        [&](const traffic::TrafficSample& s) {
          std::lock_guard lock(mu);
          if (rates) rates->push_back(s.downRaw);
        },
        [&](const Error& e) {
          std::lock_guard lock(mu);
          seen.push_back(e.Text());
          if (seen.size() >= errors) cancel();
        },
        quick());
    return seen;
  }

  OriginServer server_{{
      {"/garbage",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content("{\"up\": 1, \"down\": 2}\n{\"up\": 3, \"down\": 4}\n]]] not json",
                         "text/plain");
       }},
      {"/error",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 500;
         res.set_content("boom", "text/plain");
       }},
      {"/quiet",
       [](const httplib::Request&, httplib::Response& res) {
         std::this_thread::sleep_for(1500ms);  // longer than the stall limit
         res.set_content("", "text/plain");
       }},
      {"/connections",
       [](const httplib::Request&, httplib::Response& res) {
         std::this_thread::sleep_for(4s);  // beyond the 2 s a call may take
         res.set_content("{\"connections\": null}", "application/json");
       }},
  }};
};

TEST_F(MisbehavingController, TheTrafficReaderReportsAndRetries) {
  struct Case {
    std::string path;
    std::string error;   // how the text begins
    std::string detail;  // and what it says further on
  } cases[] = {
      {"/garbage", "traffic stream decode failed: ", "invalid character ']'"},
      {"/error", "traffic stream unexpected status: 500 Internal Server Error", ""},
      {"/quiet", "traffic stream decode failed: ", "stream stalled"},
      {"/missing", "traffic stream unexpected status: 404 Not Found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<double> rates;
    std::vector<std::string> errors = streamErrors(c.path, 2, &rates);
    ASSERT_EQ(errors.size(), 2u);  // it tried again after the first
    for (const std::string& e : errors) {
      EXPECT_TRUE(e.starts_with(c.error)) << e;
      EXPECT_NE(e.find(c.detail), std::string::npos) << e;
    }
    if (c.path == "/garbage") {
      // The samples before the garbage were delivered, on both rounds.
      EXPECT_EQ(rates, (std::vector<double>{2, 4, 2, 4}));
    }
  }
  // Nothing listens: a request failure.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  std::string failed;
  traffic::StreamTraffic(
      ctx, "http://127.0.0.1:" + std::to_string(tev::test::FreePort()) + "/traffic",
      [](const traffic::TrafficSample&) {},
      [&](const Error& e) {
        failed = e.Text();
        cancel();
      },
      quick());
  EXPECT_TRUE(failed.starts_with("traffic stream request failed: ")) << failed;
}

// The same error over and over reaches the application log once per 10 s.
TEST_F(MisbehavingController, RepeatedTrafficErrorsAreLoggedOncePerTenSeconds) {
  tev::test::RecordingSink sink;
  FakeClock clock;
  LogDispatcher log(sink, [] { return std::string("info"); });
  TrafficStreamManager traffic(sink, clock, log, {quick(), 900ms, 10s});
  auto logged = [] {
    std::size_t n = 0;
    for (const auto& e : logger::Buffer().GetAll()) {
      n += e.payload.starts_with("Traffic stream error: traffic stream unexpected status: 500") ? 1
                                                                                                : 0;
    }
    return n;
  };
  logger::Buffer().Clear();
  traffic.Start(Context::Background(), server_.Url("/error"), false);
  ASSERT_TRUE(Eventually([&] { return logged() == 1; }));
  std::this_thread::sleep_for(500ms);  // several more rounds fail meanwhile
  EXPECT_EQ(logged(), 1u);
  clock.Advance(10s);
  EXPECT_TRUE(Eventually([&] { return logged() == 2; }));
  traffic.Stop();
  // Stopping sends the zero snapshot.
  auto events = sink.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "traffic-data");
  EXPECT_EQ(events.back().args.at(0)["up"], "0 B/s");
}

// A controller that takes too long: the ticks fail and are skipped, and a
// stop does not wait for the answer.
TEST_F(MisbehavingController, ASlowControllerNeitherBlocksNorStopsTheConnectionMonitor) {
  std::string saved = clash::APIBaseURL();
  clash::UpdateAPIBaseURL("127.0.0.1:" + std::to_string(server_.Port()));
  tev::test::RecordingSink sink;
  ConnectionMonitorManager monitor(sink, SystemClock());
  Result<ConnectionsSnapshot> snap = monitor.GetSnapshot();
  EXPECT_FALSE(snap);
  monitor.Start(Context::Background());
  std::this_thread::sleep_for(1500ms);  // inside a slow request now
  EXPECT_TRUE(monitor.Running());
  auto began = std::chrono::steady_clock::now();
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);  // not the server's 4 s
  EXPECT_FALSE(monitor.Running());
  EXPECT_TRUE(sink.Events().empty());
  clash::UpdateAPIBaseURL(saved);
}

}  // namespace
}  // namespace tev::appcore::test
