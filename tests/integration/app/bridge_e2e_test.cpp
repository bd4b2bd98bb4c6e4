// The whole program through its bridge, as the page drives it: the real
// executable runs headless with devcore as its core and a local profile
// chosen (the supervisor suite's data folder); the test signs in with the
// start URL, reads the event stream, switches the system proxy on (a request
// through it reaches an origin server here) and off, and quits, which must
// end the process cleanly with the proxy off. A delay test of a group starts
// the core just for the test and reports the node and its group. The live
// monitors show the traffic and the connections of the running core.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app_launch.h"
#include "bridge_client.h"
#include "core/sysproxy/sysproxy.h"
#include "echo_server.h"
#include "harness.h"
#include "supervisor_fixture.h"

namespace tev::app {
namespace {

using namespace std::chrono_literals;
using appcore::test::kProfileID;
using appcore::test::kProfileName;
using appcore::test::ReadProxy;
using test::EventStream;

constexpr auto kEventLimit = 20s;
constexpr auto kQuitLimit = 10s;

// The state an app-state-sync event carries.
const nlohmann::json& stateOf(const nlohmann::json& args) { return args.at(0); }

bool proxyOn(const nlohmann::json& state) {
  return state.value("isRunning", false) && state.value("actualSystemProxy", false) &&
         state.value("systemProxy", false);
}
bool allOff(const nlohmann::json& state) {
  return !state.value("isRunning", true) && !state.value("actualSystemProxy", true);
}

// The supervisor's data folder (a local profile chosen, free ports, the
// proxy store of its own, off), handed to the real executable.
class BridgeE2E : public appcore::test::SupervisorFixture {
 protected:
  // GET /page of the origin server through the proxy port: the request in
  // absolute form, as a browser sends it to an HTTP proxy.
  static httplib::Result fetchThrough(int proxyPort, const test::OriginServer& origin) {
    httplib::Client client("127.0.0.1", proxyPort);
    client.set_read_timeout(15s);
    std::string host = "127.0.0.1:" + std::to_string(origin.Port());
    return client.Get(origin.Url("/page"), {{"Host", host}});
  }

  // The app-state-sync events from `from` on, each one's state.
  static std::vector<nlohmann::json> statesSince(const EventStream& events, std::size_t from) {
    std::vector<nlohmann::json> out;
    std::vector<EventStream::Event> all = events.Events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].name == "app-state-sync") out.push_back(stateOf(all[i].args));
    }
    return out;
  }

  void switchOnAndCheck(const test::BridgeSession& bridge, EventStream& events);

  // A running copy, signed in, its event stream connected, and its start
  // hook done; `state` is the first state that named the profile.
  struct Session {
    std::unique_ptr<test::ChildProcess> child;
    std::optional<test::BridgeSession> bridge;
    std::unique_ptr<EventStream> events;
    nlohmann::json state;
  };
  void startSession(Session& s, test::AppLaunch::EnvList env = {});
  // Quit as the page does: the process must end by itself, with code 0.
  // (The call's answer may or may not make it out before the process ends.)
  static void quit(Session& s) {
    (void)s.bridge->Call("Quit");
    EXPECT_EQ(s.child->Wait(kQuitLimit), 0) << s.child->Stderr();
  }

  test::AppLaunch launch_{TEV_APP_EXE, root_ / "data", root_.path(),
                          root_ / "internet-settings.json"};
};

// ToggleSystemProxy(true): the setting names the core's port, traffic
// through it reaches the origin, and the stream told the page so in order.
void BridgeE2E::switchOnAndCheck(const test::BridgeSession& bridge, EventStream& events) {
  std::size_t mark = events.Events().size();
  auto on = bridge.Call("ToggleSystemProxy", nlohmann::json::array({true}));
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(sysproxy::currentProxyMatches("127.0.0.1", mixedPort_)) << ReadProxy().port;

  test::OriginServer origin;
  httplib::Result page = fetchThrough(mixedPort_, origin);
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, test::OriginServer::kPage);

  ASSERT_TRUE(events.WaitFor("app-state-sync", mark, kEventLimit,
                             [](const nlohmann::json& a) { return proxyOn(stateOf(a)); }));
  // Once a state says the proxy is on, no later one before the switch-off
  // takes it back; the page would show the switch flickering.
  std::vector<nlohmann::json> states = statesSince(events, mark);
  auto first = std::find_if(states.begin(), states.end(), proxyOn);
  ASSERT_NE(first, states.end());
  EXPECT_TRUE(std::all_of(first, states.end(), proxyOn)) << nlohmann::json(states).dump();
}

void BridgeE2E::startSession(Session& s, test::AppLaunch::EnvList env) {
  auto app = launch_.StartHeadless(std::move(env));
  ASSERT_TRUE(app) << app.error().Text();
  s.child = std::move(*app);
  auto bridge = test::BridgeSession::Open(test::AppLaunch::StartUrlOf(*s.child));
  ASSERT_TRUE(bridge) << bridge.error().Text();
  s.bridge = std::move(*bridge);
  s.events = std::make_unique<EventStream>(*s.bridge);
  ASSERT_TRUE(s.events->WaitConnected(kEventLimit));
  // The bridge answers before the start hook has loaded the profile
  // index; until then the state names the profile by its identifier.
  ASSERT_TRUE(test::Eventually(
      [&] {
        auto state = s.bridge->Call("GetAppState");
        EXPECT_TRUE(state) << state.error().Text();
        if (state) s.state = *state;
        return state && s.state.value("activeConfigName", "") == kProfileName;
      },
      kEventLimit))
      << s.state.dump();
}

TEST_F(BridgeE2E, SwitchesTheProxyAndQuitsCleanly) {
  // Quitting with the proxy still on must turn it off on the way out, as
  // must switching it off first.
  for (bool offFirst : {true, false}) {
    SCOPED_TRACE(offFirst ? "switched off, then quit" : "quit with the proxy on");
    Session session;
    startSession(session);
    if (HasFatalFailure()) return;
    const test::BridgeSession* bridge = &*session.bridge;
    EventStream& events = *session.events;
    EXPECT_EQ(session.state.at("activeConfig"), kProfileID);
    EXPECT_FALSE(session.state.at("isRunning").get<bool>());

    switchOnAndCheck(*bridge, events);
    if (HasFatalFailure()) return;

    if (offFirst) {
      std::size_t mark = events.Events().size();
      auto off = bridge->Call("ToggleSystemProxy", nlohmann::json::array({false}));
      ASSERT_TRUE(off) << off.error().Text();
      EXPECT_FALSE(ReadProxy().enabled);
      EXPECT_TRUE(events.WaitFor("app-state-sync", mark, kEventLimit,
                                 [](const nlohmann::json& a) { return allOff(stateOf(a)); }));
    }

    quit(session);
    EXPECT_TRUE(events.WaitEnded(kQuitLimit));
    EXPECT_FALSE(ReadProxy().enabled);
  }
}

// The node choice and the mode as the console page makes them: a choice made
// while the core is stopped is shown at once and reaches the core when it
// starts; the mode goes to the running core.
TEST_F(BridgeE2E, NodeChoiceAndModeReachTheCore) {
  Session session;
  startSession(session);
  if (HasFatalFailure()) return;
  const test::BridgeSession* bridge = &*session.bridge;
  auto groups = [&]() -> nlohmann::json {
    auto d = bridge->Call("GetInitialData");
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : nlohmann::json::object();
  };
  nlohmann::json offline = groups();
  EXPECT_TRUE(offline.at("isOffline").get<bool>());
  EXPECT_EQ(offline["groups"]["PROXY"]["now"], "node-a");
  EXPECT_EQ(offline["groupOrder"], nlohmann::json::array({"PROXY"}));

  ASSERT_TRUE(bridge->Call("SelectProxy", nlohmann::json::array({"PROXY", "DIRECT"})));
  EXPECT_EQ(groups()["groups"]["PROXY"]["now"], "DIRECT");
  auto selector = bridge->Call("GetMainSelector");
  ASSERT_TRUE(selector);
  EXPECT_EQ(*selector, "DIRECT");  // the profile's MATCH rule names DIRECT

  ASSERT_TRUE(bridge->Call("ToggleSystemProxy", nlohmann::json::array({true})));
  EXPECT_TRUE(test::Eventually(
      [&] {
        nlohmann::json live = groups();
        return !live.value("isOffline", true) &&
               live["groups"]["PROXY"].value("now", "") == "DIRECT";
      },
      kEventLimit))
      << groups().dump();

  auto mode = bridge->Call("UpdateClashMode", nlohmann::json::array({"global"}));
  ASSERT_TRUE(mode) << mode.error().Text();
  EXPECT_EQ(groups()["mode"], "global");
  auto bad = bridge->Call("UpdateClashMode", nlohmann::json::array({"sideways"}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("неизвестный режим маршрутизации: sideways"), std::string::npos)
      << bad.error().Text();

  quit(session);
  EXPECT_FALSE(ReadProxy().enabled);
}

TEST_F(BridgeE2E, TestsAGroupThroughTheDelayCore) {
  const std::string profile =
      "proxies:\n"
      "  - {name: fast, type: vless, server: f.example, port: 443, x-devcore-delay: 25}\n"
      "proxy-groups:\n"
      "  - {name: PROXY, type: select, proxies: [fast, DIRECT]}\n"
      "rules:\n"
      "  - MATCH,PROXY\n";
  replaceProfile(profile);
  Session session;
  startSession(session);
  if (HasFatalFailure()) return;
  const test::BridgeSession* bridge = &*session.bridge;
  EventStream& events = *session.events;

  std::size_t mark = events.Events().size();
  auto delay = bridge->Call("TestProxy", nlohmann::json::array({"PROXY"}));
  ASSERT_TRUE(delay) << delay.error().Text();
  EXPECT_EQ(*delay, 25);
  EXPECT_TRUE(events.WaitFor("proxy-delay-update", mark, kEventLimit, [](const nlohmann::json& a) {
    return a.at(0).value("name", "") == "fast" && a.at(0).value("source", "") == "leaf";
  }));
  EXPECT_TRUE(events.WaitFor("proxy-delay-update", mark, kEventLimit, [](const nlohmann::json& a) {
    return a.at(0).value("name", "") == "PROXY" && a.at(0).value("from", "") == "fast";
  }));
  // A core started for a test is not the user's: the page shows it off.
  auto state = bridge->Call("GetAppState");
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_FALSE(state->at("isRunning").get<bool>());

  quit(session);
  EXPECT_FALSE(appcore::test::Listening(apiPort_));
}

// The traffic figures and the connection list as the console and the
// connections page get them, from real traffic through the core.
TEST_F(BridgeE2E, TrafficAndConnectionsReachThePage) {
  Session session;
  startSession(session);
  if (HasFatalFailure()) return;
  const test::BridgeSession* bridge = &*session.bridge;
  EventStream& events = *session.events;
  ASSERT_TRUE(bridge->Call("ToggleSystemProxy", nlohmann::json::array({true})));
  ASSERT_TRUE(bridge->Call("StartStreamingLogs"));

  // A tunnel to the origin server, held open, is listed; the page closes it.
  test::OriginServer origin;
  test::RawConn tunnel(static_cast<std::uint16_t>(mixedPort_));
  std::string target = "127.0.0.1:" + std::to_string(origin.Port());
  ASSERT_TRUE(tunnel.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  ASSERT_NE(tunnel.ReadUntil("\r\n\r\n", 10s).find(" 200"), std::string::npos);
  std::size_t mark = events.Events().size();
  ASSERT_TRUE(bridge->Call("StartConnectionMonitor"));
  auto listsOrigin = [&](const nlohmann::json& a) {
    for (const auto& c : a.at(0).at("connections")) {
      if (c["metadata"]["destinationPort"] == std::to_string(origin.Port())) return true;
    }
    return false;
  };
  ASSERT_TRUE(events.WaitFor("connections-update", mark, kEventLimit, listsOrigin));
  auto snapshot = bridge->Call("GetConnections");
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  std::string id;
  for (const auto& c : snapshot->at("connections")) {
    if (c["metadata"]["destinationPort"] == std::to_string(origin.Port())) id = c["id"];
  }
  ASSERT_FALSE(id.empty()) << snapshot->dump();
  ASSERT_TRUE(bridge->Call("CloseConnection", nlohmann::json::array({id})));
  EXPECT_TRUE(tunnel.WaitClosed(10s));
  ASSERT_TRUE(bridge->Call("StopConnectionMonitor"));

  // 300 KB through the core reach the totals; a reset zeroes them.
  httplib::Client client("127.0.0.1", mixedPort_);
  client.set_read_timeout(15s);
  httplib::Result big = client.Get(origin.Url("/bytes?n=300000"), {{"Host", target}});
  ASSERT_TRUE(big) << httplib::to_string(big.error());
  EXPECT_EQ(big->body.size(), 300000u);
  mark = events.Events().size();
  EXPECT_TRUE(events.WaitFor("traffic-data", mark, kEventLimit, [](const nlohmann::json& a) {
    return a.at(0).value("downloadTotalRaw", std::int64_t{0}) >= 150000;
  }));
  mark = events.Events().size();
  ASSERT_TRUE(bridge->Call("ResetTrafficTotals"));
  EXPECT_TRUE(events.WaitFor("traffic-data", mark, kEventLimit, [](const nlohmann::json& a) {
    return a.at(0).value("uploadTotal", "") == "0 B";
  }));

  quit(session);
}

// The outbound address as the page asks for it, the echo service being a
// local server: a direct check while the core is stopped, the answer for a
// route the page no longer has once the system proxy is on, then checks
// through the core's port. Every answer has exactly the page's keys.
TEST_F(BridgeE2E, ReportsTheOutboundAddress) {
  test::EchoServer echo;
  echo.EchoAddress("/ip");
  Session session;
  startSession(session, {{"TEV_IP_ECHO_V4", echo.Url("/ip")},
                         {"TEV_IP_ECHO_V6", "http://[::1]:" + std::to_string(test::FreePort())}});
  if (HasFatalFailure()) return;
  const test::BridgeSession& bridge = *session.bridge;
  auto ask = [&](const char* method, nlohmann::json args) {
    auto r = bridge.Call(method, args);
    EXPECT_TRUE(r) << method << ": " << r.error().Text();
    nlohmann::json j = r ? *r : nlohmann::json::object();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"complete", "ipv4", "ipv6", "message", "message4",
                                              "message6", "mode", "preferred", "source", "source4",
                                              "source6"}))
        << j.dump();
    return j;
  };

  nlohmann::json direct = ask("GetOutboundIPForRoute", {false, "direct"});
  EXPECT_EQ(direct["mode"], "direct");
  EXPECT_EQ(direct["ipv4"], "127.0.0.1");
  EXPECT_EQ(direct["preferred"], "127.0.0.1");
  EXPECT_EQ(direct["source"], echo.Url("/ip").substr(7));
  EXPECT_NE(direct["message6"], "");
  EXPECT_TRUE(direct["complete"].get<bool>());

  switchOnAndCheck(bridge, *session.events);
  if (HasFatalFailure()) return;
  int asked = echo.Hits("/ip");
  nlohmann::json stale = ask("GetOutboundIPForRoute", {false, "direct"});
  EXPECT_EQ(stale["mode"], "proxy");
  EXPECT_EQ(stale["message"], "Переключение маршрута: expected=direct current=proxy");
  EXPECT_FALSE(stale["complete"].get<bool>());
  EXPECT_EQ(echo.Hits("/ip"), asked);

  for (auto [method, args] : {std::pair{"GetOutboundIPForRoute", nlohmann::json{false, "proxy"}},
                              std::pair{"GetOutboundIP", nlohmann::json{true}}}) {
    SCOPED_TRACE(method);
    nlohmann::json proxied = ask(method, args);
    EXPECT_EQ(proxied["mode"], "proxy");
    EXPECT_EQ(proxied["ipv4"], "127.0.0.1");
    EXPECT_TRUE(proxied["complete"].get<bool>());
  }
  EXPECT_GT(echo.Hits("/ip"), asked);

  quit(session);
}

}  // namespace
}  // namespace tev::app
