// A data folder for the supervisor's tests: devcore installed as the core,
// one profile in the index, network settings on free ports, the system
// proxy in a store of the test's own, and a controller that drives its own
// core process (so that the process-wide one stays untouched).
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/appcore/controller.h"
#include "core/clash/core_process.h"
#include "core/clash/internal.h"
#include "core/clash/profiles.h"
#include "core/clash/runtime_config.h"
#include "core/logger/logger.h"
#include "core/runtimeassets/runtimeassets.h"
#include "core/sys/child.h"
#include "core/sys/internet_settings.h"
#include "core/sys/process.h"
#include "core/sysproxy/sysproxy.h"
#include "core/utils/paths.h"
#include "core/utils/settings.h"
#include "harness.h"

namespace tev::appcore::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tev::test::Eventually;
using tev::test::Ok;
using tev::test::ReadText;
using tev::test::WriteText;

inline constexpr const char* kProfileID = "1700000000000";
inline constexpr const char* kProfileName = "Мой профиль";

inline std::string ProfileText() {
  return "proxies:\n"
         "  - {name: node-a, type: http, server: 127.0.0.1, port: 9}\n"
         "proxy-groups:\n"
         "  - {name: PROXY, type: select, proxies: [node-a, DIRECT]}\n"
         "rules:\n"
         "  - MATCH,DIRECT\n";
}

// The reasons of the "core-restarted" events among `events`.
inline std::vector<std::string> restartReasons(
    const std::vector<tev::test::RecordingSink::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name == "core-restarted") out.push_back(e.args[0]["reason"].get<std::string>());
  }
  return out;
}

// What the system proxy store says now.
struct ProxyNow {
  bool enabled = false;
  int port = 0;
};
inline ProxyNow ReadProxy() {
  Result<sysproxy::SystemProxyState> s = sysproxy::GetSystemProxyState();
  ProxyNow now;
  if (!s) return now;
  now.enabled = s->Enabled;
  std::size_t colon = s->Server.rfind(':');
  if (colon != std::string::npos) {
    std::from_chars(s->Server.data() + colon + 1, s->Server.data() + s->Server.size(), now.port);
  }
  return now;
}

// True when something accepts connections on 127.0.0.1:port.
inline bool Listening(int port) {
  return port > 0 && tev::test::RawConn(static_cast<std::uint16_t>(port)).Connected();
}

inline std::uint32_t CorePid() {
  std::error_code ec;
  if (!fs::exists(GetPidFilePath(), ec)) return 0;
  std::string text = ReadText(GetPidFilePath());
  std::uint32_t pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

// The proxy switch of the test's own, so that nothing here touches the
// user's setting.
inline SystemProxyAccess QuietProxy() {
  return {[] { return Result<sysproxy::SystemProxyState>(sysproxy::SystemProxyState{}); },
          [](std::string_view, int, std::string_view) { return Status{}; },
          [] { return Status{}; }};
}

class SupervisorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDirs(Dirs{root_ / "app", root_ / "data", root_ / "legacy", false});
    CreateDataSkeleton(DataDir());
    tev::test::SetEnv("TEV_PROXY_STORE", (root_ / "internet-settings.json").string());
    // A user's settings always hold the proxy switch, off at first.
    ASSERT_TRUE(sysproxy::DisableSystemProxy());
    clash::detail::resetResolvedPorts();
    clash::SetCoreRunningCheck([this] { return core_.IsRunning(); });
    installCore(TEV_DEVCORE_BIN);
    ASSERT_TRUE(clash::LoadIndex());
    addProfile(kProfileID, ProfileText());
    mixedPort_ = tev::test::FreePort();
    apiPort_ = tev::test::FreePort();
    ASSERT_TRUE(SaveSetting("network", nlohmann::json{{"mixedPort", mixedPort_},
                                                      {"externalController",
                                                       "127.0.0.1:" + std::to_string(apiPort_)}}));
    AppBehavior b;
    b.activeConfig = kProfileID;
    ASSERT_TRUE(SaveSetting("behavior", b));
  }

  void TearDown() override {
    if (HasFailure()) dumpForDiagnosis();
    ctl_.reset();
    core_.Stop();
    clash::SetCoreRunningCheck(nullptr);
    clash::detail::resetResolvedPorts();
  }

  // The controller under test, its supervisor not started yet.
  Controller& build(Clock* clock = nullptr, SystemProxyAccess proxy = {}) {
    ControllerOptions o;
    o.clock = clock;
    o.core = &core_;
    o.systemProxy = std::move(proxy);
    o.txtResolvers = txtResolvers_;
    ctl_ = NewController(sink_, "1.4.0", nullptr, std::move(o));
    return *ctl_;
  }

  // The controller under test, with its supervisor loop running.
  Controller& make(Clock* clock = nullptr, SystemProxyAccess proxy = {}) {
    build(clock, std::move(proxy)).Supervisor.Start(Context::Background());
    return *ctl_;
  }

  // Starts the user's core of the profile in `mode` (the core wanted, the
  // proxy and TUN not).
  static void runUserCore(Controller& c, const std::string& mode = "rule") {
    AppBehavior b = c.Behavior.Get();
    b.activeMode = mode;
    ASSERT_TRUE(Ok(c.Behavior.SetAndSave(b)));
    ASSERT_TRUE(Ok(c.Desired.SetAndSave(true, false, false, kProfileID, mode)));
    ASSERT_TRUE(Ok(c.EnsureCoreRunning(Context::Background())));
    ASSERT_TRUE(c.GetAppState().isRunning);
  }

  // True when the application log holds exactly this line.
  static bool Logged(std::string_view text) {
    for (const auto& e : logger::Buffer().GetAll()) {
      if (e.payload == text) return true;
    }
    return false;
  }

  // What a failed test leaves to read: the program's log, the errors it
  // showed the user and the runtime file.
  void dumpForDiagnosis() const {
    for (const auto& e : logger::Buffer().GetAll()) {
      std::fprintf(stderr, "log %s %s: %s\n", e.time.c_str(), e.type.c_str(), e.payload.c_str());
    }
    for (const auto& e : sink_.Events()) {
      if (e.name == "notify-error")
        std::fprintf(stderr, "notify-error %s\n", e.args.dump().c_str());
    }
    std::error_code ec;
    if (fs::exists(GetRuntimeConfigPath(), ec)) {
      std::fprintf(stderr, "runtime config:\n%s\n", ReadText(GetRuntimeConfigPath()).c_str());
    }
  }

  // Copies `exe` in as the core, grown to the size the asset check asks of
  // a core, so that small stand-ins pass it too. Stand-in geodata files
  // keep a core start from fetching the real ones.
  static void installCore(const fs::path& exe, bool withGeodata = true) {
    fs::create_directories(runtimeassets::CoreBinDir());
    for (const char* name : {"geoip.metadb", "geosite.dat", "country.mmdb", "asn.dat"}) {
      if (withGeodata) WriteText(runtimeassets::CoreBinDir() / name, "stand-in geodata");
    }
    fs::copy_file(exe, runtimeassets::RuntimeCorePath(), fs::copy_options::overwrite_existing);
    auto size = fs::file_size(runtimeassets::RuntimeCorePath());
    if (size <= runtimeassets::kCoreMinSize) {
      std::ofstream out(runtimeassets::RuntimeCorePath(), std::ios::binary | std::ios::app);
      std::string pad(runtimeassets::kCoreMinSize - size + 4096, '\0');
      out.write(pad.data(), static_cast<std::streamsize>(pad.size()));
    }
  }

  // The working and the original copy of profile `id`.
  static void writeProfile(const std::string& id, const std::string& text) {
    WriteText(clash::SubscriptionsDir() / (id + ".yaml"), text);
    WriteText(clash::OriginDir() / (id + ".yaml"), text);
  }
  // The test's one profile (kProfileID) gets `text`.
  static void replaceProfile(const std::string& text) { writeProfile(kProfileID, text); }

  static void addProfile(const std::string& id, const std::string& text) {
    writeProfile(id, text);
    ASSERT_TRUE(clash::UpdateSubIndex([&](std::vector<clash::SubIndexItem>& list) -> Status {
      clash::SubIndexItem item;
      item.id = id;
      item.name = kProfileName;
      item.type = "local";
      list.push_back(item);
      return {};
    }));
  }

  // The names of the events since `from`, in order.
  std::vector<tev::test::RecordingSink::Event> eventsSince(std::size_t from) const {
    auto all = sink_.Events();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  std::vector<std::string> errorsSince(std::size_t from) const {
    std::vector<std::string> out;
    for (const auto& e : eventsSince(from)) {
      if (e.name == "notify-error") out.push_back(e.args[0].get<std::string>());
    }
    return out;
  }

  // Nothing runs and nothing says it does.
  void expectAllOff(Controller& c) {
    AppState s = c.GetAppState();
    EXPECT_FALSE(s.isRunning);
    EXPECT_FALSE(s.actualSystemProxy);
    EXPECT_FALSE(s.actualTun);
    EXPECT_FALSE(c.IsUserRunning());
    EXPECT_FALSE(core_.IsRunning());
    EXPECT_FALSE(ReadProxy().enabled);
  }

  tev::test::TempDir root_;
  tev::test::RecordingSink sink_;
  FakeClock fakeClock_;  // outlives the controller whose watchdog sleeps on it
  clash::CoreProcess core_;
  std::unique_ptr<Controller> ctl_;
  std::vector<std::string> txtResolvers_;  // empty: the public ones
  int mixedPort_ = 0;
  int apiPort_ = 0;
};

// The supervisor's data folder plus a second devcore: a real HTTP and SOCKS5
// proxy for the profile's nodes to go through.
class UpstreamFixture : public SupervisorFixture {
 protected:
  void SetUp() override {
    SupervisorFixture::SetUp();
    if (HasFatalFailure()) return;
    upstream_ = tev::test::Devcore::Start("");
    ASSERT_TRUE(upstream_);
  }

  // A profile that sends everything through `node`, an HTTP proxy node on
  // the upstream devcore, chosen in the group PROXY (which also offers DIRECT).
  std::string throughUpstream(const std::string& node) const {
    return "proxies:\n"
           "  - {name: " +
           node +
           ", type: http, server: 127.0.0.1, port: " + std::to_string(upstream_->MixedPort()) +
           "}\n"
           "proxy-groups:\n"
           "  - {name: PROXY, type: select, proxies: [" +
           node +
           ", DIRECT]}\n"
           "rules:\n"
           "  - MATCH,PROXY\n";
  }

  std::unique_ptr<tev::test::Devcore> upstream_;
};

}  // namespace tev::appcore::test
