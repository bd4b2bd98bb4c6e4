// The supervisor against devcore as the core and the system proxy's
// store: the toggles in every order, restoring the desired state after a
// failure, restarts and their events, the quiet period of proxy writes,
// DisableAll from any state, a crash reconciled at once, and the ways a
// start can fail.
#include <httplib.h>

#include <atomic>

#include "core/clash/controller_client.h"

#include "supervisor_fixture.h"
#include "support/local_server.h"

namespace tev::appcore::test {
namespace {

struct Want {
  bool core;
  bool proxy;
};

// Whatever the state says, it is also what runs: the core answers on its
// ports, and the proxy points at the mixed port exactly when wanted.
void expectState(Controller& c, clash::CoreProcess& core, int mixedPort, Want want) {
  AppState s = c.GetAppState();
  EXPECT_EQ(s.isRunning, want.core);
  EXPECT_EQ(core.IsRunning(), want.core);
  EXPECT_EQ(Listening(mixedPort), want.core);
  EXPECT_EQ(s.actualSystemProxy, want.proxy);
  EXPECT_EQ(s.systemProxy, want.proxy);
  ProxyNow p = ReadProxy();
  EXPECT_EQ(p.enabled, want.proxy);
  if (want.proxy) {
    EXPECT_EQ(p.port, mixedPort);
  }
  EXPECT_FALSE(s.actualTun);
}

TEST_F(SupervisorFixture, TogglesInEveryOrder) {
  enum class Op { ProxyOn, ProxyOff, TunOn, TunOff };
  struct Step {
    Op op;
    bool ok;
    Want want;
    struct {
      bool coreRunning, systemProxy, tun;
    } desired;
  };
  // TUN needs the helper service, which this build does not have: turning
  // it on fails and leaves everything as it was.
  std::vector<std::vector<Step>> orders = {
      {{Op::ProxyOn, true, {true, true}, {true, true, false}},
       {Op::ProxyOff, true, {false, false}, {false, false, false}}},
      {{Op::ProxyOff, true, {false, false}, {false, false, false}},
       {Op::ProxyOn, true, {true, true}, {true, true, false}},
       {Op::ProxyOn, true, {true, true}, {true, true, false}},
       {Op::ProxyOff, true, {false, false}, {false, false, false}},
       {Op::ProxyOff, true, {false, false}, {false, false, false}}},
      {{Op::TunOn, false, {false, false}, {false, false, false}},
       {Op::ProxyOn, true, {true, true}, {true, true, false}},
       {Op::TunOn, false, {true, true}, {true, true, false}},
       {Op::TunOff, true, {true, true}, {true, true, false}},
       {Op::ProxyOff, true, {false, false}, {false, false, false}}},
      {{Op::TunOff, true, {false, false}, {false, false, false}},
       {Op::ProxyOn, true, {true, true}, {true, true, false}},
       {Op::ProxyOff, true, {false, false}, {false, false, false}},
       {Op::TunOn, false, {false, false}, {false, false, false}}},
  };
  Controller& c = make();
  for (std::size_t o = 0; o < orders.size(); ++o) {
    for (std::size_t i = 0; i < orders[o].size(); ++i) {
      const Step& step = orders[o][i];
      SCOPED_TRACE(testing::Message() << "order " << o << " step " << i);
      auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
      Status st = step.op == Op::ProxyOn    ? c.ToggleSystemProxy(ctx, true)
                  : step.op == Op::ProxyOff ? c.ToggleSystemProxy(ctx, false)
                  : step.op == Op::TunOn    ? c.ToggleTunMode(ctx, true)
                                            : c.ToggleTunMode(ctx, false);
      cancel();
      EXPECT_EQ(st.has_value(), step.ok) << (st ? "" : st.error().Text());
      expectState(c, core_, mixedPort_, step.want);
      DesiredState d = c.Desired.Get();
      EXPECT_EQ(d.coreRunning, step.desired.coreRunning);
      EXPECT_EQ(d.systemProxy, step.desired.systemProxy);
      EXPECT_EQ(d.tun, step.desired.tun);
      EXPECT_EQ(d.activeConfig, kProfileID);
    }
  }
}

TEST_F(SupervisorFixture, SnapshotNamesTheProfileFromTheIndex) {
  Controller& c = make();
  AppState s = c.GetAppState();
  EXPECT_EQ(s.activeConfig, kProfileID);
  EXPECT_EQ(s.activeConfigName, kProfileName);
  EXPECT_EQ(s.activeConfigType, "local");
  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  // The version of the core that was just checked and started.
  EXPECT_TRUE(c.GetAppState().version.starts_with("v")) << c.GetAppState().version;
}

TEST_F(SupervisorFixture, FailingStartRestoresTheDesiredStateAndSaysWhyOnce) {
  // A rule that names no proxy or group: the build refuses the profile.
  addProfile(kProfileID, "proxies: []\nrules:\n  - MATCH,NOWHERE\n");
  Controller& c = make();
  ASSERT_TRUE(Ok(c.Desired.SetAndSave(false, false, false, kProfileID, "global")));
  std::size_t mark = sink_.Events().size();

  Status st = c.ToggleSystemProxy(Context::Background(), true);
  ASSERT_FALSE(st);
  std::vector<std::string> errors = errorsSince(mark);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], st.error().Text());
  DesiredState d = c.Desired.Get();
  EXPECT_FALSE(d.coreRunning || d.systemProxy || d.tun);
  EXPECT_EQ(d.mode, "global");  // the remembered state, not a default one
  expectAllOff(c);
  // The page heard the rolled-back state last.
  auto events = eventsSince(mark);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "app-state-sync");
  EXPECT_EQ(events.back().args[0]["desiredSystemProxy"], false);
}

TEST_F(SupervisorFixture, RestartEventsAndARestartWithNothingWanted) {
  struct Case {
    std::string reason;
    bool clearsDelays;
  } cases[] = {{"manual", true},          {"config-switch", true}, {"subscription-update", true},
               {"restore", true},         {"config-save", true},   {"chains", false},
               {"route-services", false}, {"internal", false}};
  Controller& c = make();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    std::size_t mark = sink_.Events().size();
    ASSERT_TRUE(Ok(c.RestartCoreWithReason(Context::Background(), k.reason)));
    // Nothing is wanted: the configuration was proved by a real start, and
    // the core is gone again.
    expectAllOff(c);
    std::vector<std::string> names;
    for (const auto& e : eventsSince(mark)) {
      if (e.name == "core-restarted") {
        EXPECT_EQ(e.args, nlohmann::json::array({nlohmann::json{{"reason", k.reason}}}));
      }
      if (e.name == "delay-cache-clear") {
        EXPECT_EQ(e.args, nlohmann::json::array({k.reason}));
      }
      // The state, the log and the traffic monitor's snapshots come with
      // every start and stop; the restart's own events are the rest.
      if (e.name != "app-state-sync" && e.name != "log-message" && e.name != "traffic-data") {
        names.push_back(e.name);
      }
    }
    std::vector<std::string> want = {"core-restarted"};
    if (k.clearsDelays) want.push_back("delay-cache-clear");
    EXPECT_EQ(names, want);
  }

  // With the proxy wanted the restart leaves a new core serving it.
  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  std::uint32_t before = CorePid();
  ASSERT_TRUE(Ok(c.RestartCore(Context::Background())));
  EXPECT_NE(CorePid(), before);
  expectState(c, core_, mixedPort_, {true, true});
}

TEST_F(SupervisorFixture, AModeChangeAloneRestartsNothing) {
  Controller& c = make();
  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  std::uint32_t pid = CorePid();
  ASSERT_TRUE(Ok(c.Desired.SetAndSave(true, true, false, kProfileID, "global")));
  ASSERT_TRUE(Ok(c.Supervisor.Reconcile(Context::Background(), "manual")));
  EXPECT_EQ(CorePid(), pid);
  EXPECT_TRUE(sys::ProcessAlive(pid));
  expectState(c, core_, mixedPort_, {true, true});
}

TEST_F(SupervisorFixture, ProxyIsNotRewrittenWithinThirtySecondsOfOurOwnWrite) {
  FakeClock& clock = fakeClock_;
  Controller& c = make(&clock);
  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  // Another program takes the setting over.
  auto takeOver = [] {
    ASSERT_TRUE(sys::ApplyProxyOptions(
        sys::ProxyOptions{sys::kProxyTypeDirect | sys::kProxyTypeProxy, "127.0.0.1:3128", ""}));
  };
  takeOver();
  clock.Advance(29s);
  ASSERT_TRUE(Ok(c.Supervisor.Reconcile(Context::Background(), "manual")));
  EXPECT_EQ(ReadProxy().port, 3128);
  EXPECT_TRUE(c.GetAppState().actualSystemProxy);

  clock.Advance(2s);
  ASSERT_TRUE(Ok(c.Supervisor.Reconcile(Context::Background(), "manual")));
  EXPECT_EQ(ReadProxy().port, mixedPort_);

  // The period runs from our last write, which was just now.
  takeOver();
  clock.Advance(10s);
  ASSERT_TRUE(Ok(c.Supervisor.Reconcile(Context::Background(), "manual")));
  EXPECT_EQ(ReadProxy().port, 3128);
}

// Settings that never held a proxy (a fresh Windows profile) have no
// ProxyEnable value: keeping the proxy off there succeeds and writes
// nothing; settings that cannot be read at all still fail the step.
TEST_F(SupervisorFixture, KeepingTheProxyOffNeedsNoProxyValue) {
  struct Case {
    Error readError;
    bool ok;
  };
  const Case cases[] = {
      {sysproxy::ErrProxyEnableMissing, true},
      {Error("access denied"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.readError.Text());
    std::atomic<int> writes = 0;
    SystemProxyAccess settings;
    settings.read = [&]() -> Result<sysproxy::SystemProxyState> { return Fail(k.readError); };
    settings.disable = [&] {
      ++writes;
      return Status{};
    };
    Controller& c = make(nullptr, settings);
    ASSERT_TRUE(Ok(c.Desired.SetAndSave(true, false, false, kProfileID, "rule")));
    Status st = c.Supervisor.Reconcile(Context::Background(), "test");
    EXPECT_EQ(bool(st), k.ok) << (st ? "" : st.error().Text());
    if (!k.ok) {
      EXPECT_TRUE(st.error().Text().starts_with(
          "Не удалось прочитать состояние системного прокси Windows"));
    }
    EXPECT_EQ(writes, 0);
    c.DisableAll();
    ctl_.reset();
  }
}

TEST_F(SupervisorFixture, DisableAllFromAnyState) {
  enum class From { Nothing, CoreOnly, Proxy, ForeignProxy, CrashedCore };
  for (From from :
       {From::Nothing, From::CoreOnly, From::Proxy, From::ForeignProxy, From::CrashedCore}) {
    SCOPED_TRACE(static_cast<int>(from));
    Controller& c = make();
    switch (from) {
      case From::Nothing: break;
      case From::CoreOnly:
        ASSERT_TRUE(Ok(c.Desired.SetAndSave(true, false, false, "", "rule")));
        ASSERT_TRUE(Ok(c.EnsureCoreRunning(Context::Background())));
        break;
      case From::Proxy: ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true))); break;
      case From::ForeignProxy:
        ASSERT_TRUE(sys::ApplyProxyOptions(
            sys::ProxyOptions{sys::kProxyTypeDirect | sys::kProxyTypeProxy, "10.0.0.1:8080", ""}));
        break;
      case From::CrashedCore:
        ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
        c.Supervisor.Stop();  // no reconciliation comes after the crash
        ASSERT_TRUE(sys::TerminateProcessByID(CorePid()));
        ASSERT_TRUE(Eventually([&] { return !core_.IsRunning(); }));
        break;
    }
    DesiredState before = c.Desired.Get();
    c.DisableAll();
    expectAllOff(c);
    EXPECT_EQ(c.Desired.Get(), before);
    EXPECT_FALSE(Listening(mixedPort_));
    ctl_.reset();
  }
}

TEST_F(SupervisorFixture, ACrashIsReconciledAtOnceNotAtTheNextTick) {
  FakeClock& clock = fakeClock_;  // the watchdog never ticks on its own
  Controller& c = make(&clock);
  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  std::uint32_t pid = CorePid();
  std::size_t mark = sink_.Events().size();

  ASSERT_TRUE(sys::TerminateProcessByID(pid));
  ASSERT_TRUE(sink_.WaitFor("clash-exited"));
  ASSERT_TRUE(Eventually([&] {
    return CorePid() != pid && c.GetAppState().actualSystemProxy && ReadProxy().enabled;
  }));
  expectState(c, core_, mixedPort_, {true, true});
  for (const auto& e : eventsSince(mark)) {
    if (e.name == "clash-exited") {
      EXPECT_EQ(e.args, nlohmann::json::array({"ядро аварийно завершилось"}));
    }
    EXPECT_NE(e.name, "notify-error") << e.args.dump();
  }
}

TEST_F(SupervisorFixture, TheWatchdogStartsAWantedCore) {
  FakeClock& clock = fakeClock_;
  Controller& c = make(&clock);
  ASSERT_TRUE(Ok(c.Desired.SetAndSave(true, true, false, "", "rule")));
  ASSERT_TRUE(clock.WaitForSleepers(1, Context::Background()));
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return c.GetAppState().actualSystemProxy && ReadProxy().enabled; }));
  expectState(c, core_, mixedPort_, {true, true});
}

// A program that answers HTTP on a port with a 404 for everything.
class ForeignServer {
 public:
  explicit ForeignServer(int port) {
    server_.Http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
#ifndef _WIN32
    // Like most servers: the port is taken even while our earlier
    // connections to it linger in TIME_WAIT.
    server_.Http().set_socket_options([](socket_t sock) {
      int one = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
#endif
    server_.Start("127.0.0.1", port);
  }
  bool Bound() const { return server_.Up(); }

 private:
  tev::test::LocalServer server_;
};

TEST_F(SupervisorFixture, BadStartsEndInAClearErrorAndNothingRunning) {
  enum class Bad { BrokenProfile, NoProfile, ExitsAtOnce, NeverAnswers, PortTaken };
  struct Case {
    Bad bad;
    std::string wantText;
  } cases[] = {
      {Bad::BrokenProfile, ""},  // the builder's own text
      {Bad::NoProfile, "no active config selected"},
      {Bad::ExitsAtOnce,
       "Не удалось запустить ядро: Порт не прослушивается: ядро не привязало API-порт"},
      {Bad::NeverAnswers,
       "Не удалось запустить ядро: Порт не прослушивается: ядро не привязало API-порт"},
      {Bad::PortTaken,
       "Не удалось запустить ядро: Порт занят другой программой: получен неожиданный ответ"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.bad));
    installCore(TEV_DEVCORE_BIN);
    WriteText(clash::SubscriptionsDir() / (std::string(kProfileID) + ".yaml"), ProfileText());
    AppBehavior chosen;
    chosen.activeConfig = kProfileID;
    ASSERT_TRUE(SaveSetting("behavior", chosen));
    Controller& c = make();
    std::unique_ptr<ForeignServer> foreign;
    switch (k.bad) {
      case Bad::BrokenProfile:
        WriteText(clash::SubscriptionsDir() / (std::string(kProfileID) + ".yaml"),
                  "proxies: []\nrules:\n  - MATCH,NOWHERE\n");
        break;
      case Bad::NoProfile: {
        AppBehavior b = c.Behavior.Get();
        b.activeConfig.clear();
        ASSERT_TRUE(Ok(c.Behavior.SetAndSave(b)));
        break;
      }
      case Bad::ExitsAtOnce: installCore(TEV_EXIT_CORE); break;
      case Bad::NeverAnswers: installCore(TEV_HANG_CORE); break;
      case Bad::PortTaken:
        // Our ports are decided once per process; another program takes the
        // controller's while the core is stopped.
        ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
        ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), false)));
        foreign = std::make_unique<ForeignServer>(apiPort_);
        ASSERT_TRUE(foreign->Bound());
        break;
    }
    std::size_t mark = sink_.Events().size();
    Status st = c.ToggleSystemProxy(Context::Background(), true);
    ASSERT_FALSE(st);
    if (!k.wantText.empty()) {
      EXPECT_EQ(st.error().Text(), k.wantText);
    }
    std::vector<std::string> errors = errorsSince(mark);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], st.error().Text());
    expectAllOff(c);
    DesiredState d = c.Desired.Get();
    EXPECT_FALSE(d.coreRunning || d.systemProxy || d.tun);
    ctl_.reset();
  }
}

TEST_F(SupervisorFixture, ReloadSendsTheBodyTheCoreAccepts) {
  Controller& c = make();
  ASSERT_TRUE(Ok(c.ToggleSystemProxy(Context::Background(), true)));
  std::uint32_t pid = CorePid();
  // The core refuses a forced reload without a body.
  Status bare = clash::doKernelRequest(Context::Background(), "PUT", "/configs?force=true", nullptr,
                                       {200, 204});
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().Text().find("HTTP 400"), std::string::npos) << bare.error().Text();

  ASSERT_TRUE(clash::BuildRuntimeConfig(kProfileID, "global", "info", false));
  ASSERT_TRUE(clash::ReloadConfigs(Context::Background()));
  Result<nlohmann::json> configs = clash::doKernelGetWithContext(Context::Background(), "/configs");
  ASSERT_TRUE(configs);
  EXPECT_EQ((*configs)["mode"], "global");
  EXPECT_EQ(CorePid(), pid);
  EXPECT_TRUE(Listening(mixedPort_));
}

TEST_F(SupervisorFixture, StartCoreOnlyStartsWithoutStateOrProbe) {
  Controller& c = make();
  ASSERT_TRUE(Ok(c.StartCoreOnly(Context::Background(), kProfileID)));
  EXPECT_TRUE(core_.IsRunning());
  EXPECT_FALSE(c.IsUserRunning());
  EXPECT_FALSE(c.GetAppState().isRunning);
  c.StopCoreProcess();
  EXPECT_FALSE(core_.IsRunning());
}

}  // namespace
}  // namespace tev::appcore::test
