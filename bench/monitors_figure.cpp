// What the live monitors cost while the user watches: the user's core
// (devcore) runs with 1,000 open connections through it, and the traffic
// stream, the group-state monitor, the core log stream and the connection
// list (1,000 entries every second) all run. After a first minute of warm-up,
// one more minute is measured: this process's CPU time (the controller and
// its monitors are all that works here; the held connections are idle) as a
// share of one core, goal at most 0.5 %, and its resident memory growth over
// that minute, goal flat (we report it; a few hundred KB of allocator noise
// is flat).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clash/controller_client.h"
#include "net.h"
#include "supervisor_fixture.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kConnections = 1000;
constexpr auto kWarmUp = 60s;
constexpr auto kMeasured = 60s;
constexpr double kGoalCpuShare = 0.005;

// Counts the events and serialises each, as the window's sink does, but
// keeps none: a recording sink would grow with every connection list. Text
// already written out is passed on as it is, as the window's sink does.
class CountingSink final : public tev::EventSink {
 public:
  void EmitJson(std::string_view, nlohmann::json args) override {
    bytes_ += args.dump().size();
    ++count_;
  }
  void EmitSerialized(std::string_view, std::string argsJson) override {
    bytes_ += argsJson.size();
    ++count_;
  }
  std::size_t Count() const { return count_; }

 private:
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> bytes_{0};
};

class MonitorSetup : public tev::appcore::test::SupervisorFixture {
 public:
  // The controller goes before the sink it emits to.
  ~MonitorSetup() override { ctl_.reset(); }
  void TestBody() override {}
  bool Prepare() {
    SetUp();
    return !HasFailure();
  }
  void Finish() { TearDown(); }
  tev::appcore::Controller& Start() {
    tev::appcore::ControllerOptions o;
    o.core = &core_;
    o.systemProxy = tev::appcore::test::QuietProxy();
    ctl_ = tev::appcore::NewController(events_, "1.4.0", nullptr, std::move(o));
    ctl_->Supervisor.Start(tev::Context::Background());
    runUserCore(*ctl_);
    return *ctl_;
  }
  int MixedPort() const { return mixedPort_; }
  std::size_t Events() const { return events_.Count(); }

 private:
  CountingSink events_;
};

// Accepts the core's dials and keeps them open. Once all `expected` are in
// it stops listening and sleeps, so that its own polling is not counted as
// the monitors' work.
class Sink {
 public:
  explicit Sink(std::size_t expected) : listener_(*devcore::net::Listen("127.0.0.1", 0)) {
    devcore::net::Relisten(listener_.Native(), 4096);
    thread_ = std::thread([this, expected] {
      while (!stop_ && held_.size() < expected) {
        auto s = devcore::net::Accept(listener_, 200);
        if (s && s->Valid()) held_.push_back(std::move(*s));
      }
      std::unique_lock lock(mu_);
      stopped_.wait(lock, [this] { return stop_.load(); });
    });
  }
  ~Sink() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_.Local().port; }

 private:
  devcore::net::Socket listener_;
  std::vector<devcore::net::Socket> held_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable stopped_;
  std::thread thread_;
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

long residentKB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

}  // namespace

int main() {
  MonitorSetup setup;
  if (!setup.Prepare()) {
    std::printf("monitors: the data folder could not be prepared\n");
    return 1;
  }
  tev::appcore::Controller& c = setup.Start();
  if (!c.GetAppState().isRunning) {
    std::printf("monitors: the core did not start\n");
    return 1;
  }
  Sink sink(kConnections);
  std::vector<std::unique_ptr<tev::test::RawConn>> tunnels;
  std::string target = "127.0.0.1:" + std::to_string(sink.Port());
  for (int i = 0; i < kConnections; ++i) {
    auto t = std::make_unique<tev::test::RawConn>(static_cast<std::uint16_t>(setup.MixedPort()));
    t->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    if (t->ReadUntil("\r\n\r\n", 10s).find(" 200") == std::string::npos) {
      std::printf("monitors: tunnel %d was refused\n", i);
      return 1;
    }
    tunnels.push_back(std::move(t));
  }
  c.StartLogStream();
  c.StartConnectionMonitor();
  auto listed = c.GetConnections();
  std::printf("monitors: %zu connections open through the core\n",
              listed ? listed->connections.size() : 0);

  std::this_thread::sleep_for(kWarmUp);
  double cpu0 = cpuSeconds();
  long rss0 = residentKB();
  std::size_t events0 = setup.Events();
  SteadyClock::time_point t0 = SteadyClock::now();
  std::this_thread::sleep_for(kMeasured);
  double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  double share = (cpuSeconds() - cpu0) / wall;
  long rss1 = residentKB();

  std::printf("monitors: CPU %.3f %% of one core over %.0f s (goal <= %.1f %%): %s\n", share * 100,
              wall, kGoalCpuShare * 100, share <= kGoalCpuShare ? "met" : "MISSED");
  std::printf("monitors: resident memory %ld KB -> %ld KB (%+ld KB in the second minute)\n", rss0,
              rss1, rss1 - rss0);
  std::printf("monitors: %.1f events per second to the page\n",
              static_cast<double>(setup.Events() - events0) / wall);
  tunnels.clear();
  setup.Finish();
  return 0;
}
