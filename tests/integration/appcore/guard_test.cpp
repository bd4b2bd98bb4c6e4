// The disruptive-action guard inside the controller, with devcore as the
// core: a real TCP connection through the core's mixed port and a proxy
// node (a second devcore) to a local server, held open, makes a background
// restart wait until it closes; a restart the user asked for goes through
// at once. The guard's tick is shortened to 200 ms, and the minimum age of
// a long connection to 1 s, so that nothing waits for long.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "supervisor_fixture.h"

namespace tev::appcore::test {
namespace {

class GuardFixture : public UpstreamFixture {
 protected:
  void SetUp() override {
    UpstreamFixture::SetUp();
    if (HasFatalFailure()) return;
    // Everything goes through node-a, a real HTTP proxy (the upstream devcore).
    replaceProfile(throughUpstream("node-a"));
    AppBehavior b;
    b.activeConfig = kProfileID;
    b.longConnectionMinSeconds = 1;
    ASSERT_TRUE(SaveSetting("behavior", b));
  }

  // The controller with the guard reading the core's connections as it
  // does in the program, counting its reads, on a 200 ms tick; the system
  // proxy switched on, so that the core runs and stays wanted.
  Controller& start() {
    ControllerOptions o;
    o.core = &core_;
    o.guard.tick = std::chrono::milliseconds(200);
    o.guard.connections = [this, real = CoreConnections()] {
      ++reads_;
      return real();
    };
    ctl_ = NewController(sink_, "1.4.0", nullptr, std::move(o));
    ctl_->Supervisor.Start(Context::Background());
    auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
    Status st = ctl_->ToggleSystemProxy(ctx, true);
    cancel();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return *ctl_;
  }

  // A download from the local server through the core, kept open: the
  // server sends 4 KiB, then a byte every 200 ms until the client goes. (A
  // server sending as fast as it can to a client that no longer reads
  // piled up gigabytes under Wine and never finished.)
  std::unique_ptr<tev::test::RawConn> openLongConnection() {
    auto conn = std::make_unique<tev::test::RawConn>(static_cast<std::uint16_t>(mixedPort_));
    EXPECT_TRUE(conn->Connected());
    std::string target = "localhost:" + std::to_string(origin_.Port());
    conn->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string head = conn->ReadUntil("\r\n\r\n", 15s);
    EXPECT_NE(head.find(" 200"), std::string::npos) << head;
    conn->Buffer().clear();
    conn->Send("GET /held HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_GE(conn->ReadAtLeast(4096, 15s).size(), 4096u);
    return conn;
  }

  bool restarted(std::size_t from, std::string_view reason) const {
    for (const auto& e : eventsSince(from)) {
      if (e.name == "core-restarted" && e.args[0].value("reason", "") == reason) return true;
    }
    return false;
  }

  tev::test::OriginServer origin_{
      {{"/held", [](const httplib::Request&, httplib::Response& res) {
          res.set_chunked_content_provider(
              "text/plain", [](std::size_t offset, httplib::DataSink& sink) {
                static const std::string first(4096, 'h');
                if (offset == 0) return sink.write(first.data(), first.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return sink.write("h", 1);  // false once the client has gone
              });
        }}}};
  std::atomic<int> reads_{0};
};

TEST_F(GuardFixture, BackgroundRestartWaitsUntilTheLongConnectionCloses) {
  Controller& c = start();
  ASSERT_TRUE(core_.IsRunning());
  const std::uint32_t pid = CorePid();
  auto held = openLongConnection();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(
      Eventually([&] { return c.GetLongConnectionSnapshot().hasActiveLongConnection; }, 30s));
  LongConnectionSnapshot snap = c.GetLongConnectionSnapshot();
  EXPECT_EQ(snap.count, 1);
  EXPECT_EQ(snap.hosts, std::vector<std::string>{"localhost"});
  EXPECT_GE(snap.maxDurationSeconds, 1);

  const std::size_t from = sink_.Events().size();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
  Status st = c.RestartCoreWithReason(ctx, "dns-change");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Отложено из-за длительных соединений: dns-change (обнаружено соединений: 1: "
            "localhost)");
  EXPECT_TRUE(IsError(st.error(), ErrLongConnectionActive));
  ASSERT_EQ(c.PendingDisruptiveActions().size(), 1u);
  EXPECT_EQ(c.PendingDisruptiveActions()[0].reason, "dns-change");

  // Several ticks pass with the connection open: the core is left alone.
  const int seen = reads_.load();
  ASSERT_TRUE(Eventually([&] { return reads_.load() >= seen + 3; }, 30s));
  EXPECT_EQ(CorePid(), pid);
  EXPECT_FALSE(restarted(from, "dns-change"));
  EXPECT_TRUE(std::ranges::none_of(eventsSince(from),
                                   [](const auto& e) { return e.name == "notify-success"; }));

  held->Close();
  ASSERT_TRUE(Eventually([&] { return restarted(from, "dns-change"); }, 30s));
  ASSERT_TRUE(Eventually([&] { return c.PendingDisruptiveActions().empty(); }, 30s));
  std::vector<std::string> order;
  for (const auto& e : eventsSince(from)) {
    if (e.name == "notify-success" || e.name == "core-restarted") {
      order.push_back(e.name + ": " + e.args[0].dump());
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "notify-success: \"Длительные соединения завершены, выполняется "
                       "отложенная задача (dns-change)\"",
                       "core-restarted: {\"reason\":\"dns-change\"}"}));
  EXPECT_TRUE(errorsSince(from).empty());
  EXPECT_TRUE(core_.IsRunning());
  EXPECT_NE(CorePid(), pid);
  EXPECT_TRUE(Listening(mixedPort_));
  EXPECT_TRUE(c.GetAppState().isRunning);
}

TEST_F(GuardFixture, UserRestartGoesThroughAtOnce) {
  Controller& c = start();
  const std::uint32_t pid = CorePid();
  auto held = openLongConnection();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(
      Eventually([&] { return c.GetLongConnectionSnapshot().hasActiveLongConnection; }, 30s));

  const std::size_t from = sink_.Events().size();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
  Status st = c.RestartCoreWithReason(ctx, "manual");
  cancel();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(restarted(from, "manual"));
  EXPECT_NE(CorePid(), pid);
  EXPECT_TRUE(c.PendingDisruptiveActions().empty());
  // The restart cut the connection.
  EXPECT_TRUE(held->WaitClosed(15s));
}

}  // namespace
}  // namespace tev::appcore::test
