// With the system proxy on, the core is killed again and again at random
// moments: while it serves, while it is being restarted, and while it is
// being started again after the previous kill. Measured and printed: the
// longest time the proxy pointed at a port nothing listened on, the cores
// left running that the supervisor does not own, and whether the run ended
// at all (a deadlock aborts it).
//
// TEV_CHAOS_KILLS sets the number of kills (20 by default, so that the test
// suite stays short; scripts/chaos.sh runs 100), TEV_CHAOS_SEED the random
// seed (printed, so a failing run can be repeated).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "supervisor_fixture.h"

namespace tev::appcore::test {
namespace {

using Steady = std::chrono::steady_clock;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Samples the proxy store and the port it names, and every core pid seen.
class ProxyWatch {
 public:
  ProxyWatch() : thread_([this] { run(); }) {}
  ~ProxyWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds LongestDead() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_.load());
  }
  std::set<std::uint32_t> Pids() const {
    std::lock_guard lock(mu_);
    return pids_;
  }

 private:
  void run() {
    std::optional<Steady::time_point> deadSince;
    while (!stop_) {
      ProxyNow p = ReadProxy();
      bool dead = p.enabled && !Listening(p.port);
      auto now = Steady::now();
      if (dead && !deadSince) deadSince = now;
      if (!dead) deadSince.reset();
      if (deadSince && now - *deadSince > longest_.load()) longest_ = now - *deadSince;
      if (std::uint32_t pid = CorePid(); pid > 0) {
        std::lock_guard lock(mu_);
        pids_.insert(pid);
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<Steady::duration> longest_{Steady::duration::zero()};
  mutable std::mutex mu_;
  std::set<std::uint32_t> pids_;
  std::thread thread_;
};

// Aborts the process when the run stops making progress: a deadlock must
// not pass for a slow run, and a slow machine (Wine, a loaded CI) must not
// pass for a deadlock. `progress` is a counter that grows while the run
// lives; `describe` prints what the run had reached, for the diagnosis.
class DeadlockGuard {
 public:
  DeadlockGuard(std::chrono::seconds stall, std::function<int()> progress,
                std::function<void()> describe)
      : thread_([this, stall, progress = std::move(progress), describe = std::move(describe)] {
          std::unique_lock lock(mu_);
          int last = progress();
          while (!cv_.wait_for(lock, stall, [this] { return done_; })) {
            int now = progress();
            if (now != last) {
              last = now;
              continue;
            }
            std::fprintf(stderr, "chaos: no progress for %llds: deadlock\n",
                         static_cast<long long>(stall.count()));
            describe();
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~DeadlockGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class Chaos : public SupervisorFixture {};

TEST_F(Chaos, KillsAtRandomMomentsNeverLeaveTheProxyOnADeadPort) {
  const int kills = envInt("TEV_CHAOS_KILLS", 20);
  const unsigned seed = static_cast<unsigned>(envInt("TEV_CHAOS_SEED", std::random_device{}()));
  std::mt19937 rng(seed);
  auto pause = [&](int maxMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (maxMs + 1)));
  };

  Controller& c = make();
  ASSERT_TRUE(c.ToggleSystemProxy(Context::Background(), true));
  auto began = Steady::now();
  std::atomic<int> done = 0, restarts = 0;
  {
    // The watchdog retries a dead core every 5 s and a start gives up
    // after 10 s: a minute without a single kill is a hang.
    DeadlockGuard guard(
        60s, [&] { return done.load() + restarts.load(); },
        [&] {
          std::fprintf(stderr, "chaos: seed %u, %d kills, %d restarts, core pid %u\n", seed,
                       done.load(), restarts.load(), CorePid());
          dumpForDiagnosis();
        });
    ProxyWatch watch;
    auto kill = [&] {
      std::uint32_t pid = CorePid();
      if (pid > 0 && sys::ProcessAlive(pid) && sys::TerminateProcessByID(pid)) ++done;
    };
    while (done < kills) {
      switch (rng() % 3) {
        case 0:  // while it serves
          pause(300);
          kill();
          break;
        case 1: {  // while the user restarts it
          std::thread restart(
              [&] { (void)c.RestartCoreWithReason(Context::Background(), "manual"); });
          ++restarts;
          pause(200);
          kill();
          restart.join();
          break;
        }
        default:  // while it is started again after a kill
          kill();
          pause(100);
          kill();
          break;
      }
    }
    // The watchdog's reach and one start later everything serves again.
    EXPECT_TRUE(Eventually(
        [&] {
          ProxyNow p = ReadProxy();
          return c.GetAppState().isRunning && p.enabled && Listening(p.port);
        },
        30s));
    watch.Stop();

    c.DisableAll();
    int leftOver = 0;
    for (std::uint32_t pid : watch.Pids()) {
      if (!Eventually([&] { return !sys::ProcessAlive(pid); }, 10s)) ++leftOver;
    }
    std::printf(
        "chaos: seed %u, %d kills, %d restarts in %.1f s; longest proxy on a dead port: %lld ms "
        "(goal <= 6000); cores left running: %d (goal 0); deadlocks: 0\n",
        seed, done.load(), restarts.load(),
        std::chrono::duration<double>(Steady::now() - began).count(),
        static_cast<long long>(watch.LongestDead().count()), leftOver);
    ::testing::Test::RecordProperty("longest_dead_ms",
                                    static_cast<int>(watch.LongestDead().count()));
    EXPECT_EQ(leftOver, 0);
    // Far beyond the goal means a proxy that stayed behind, not a slow start.
    EXPECT_LT(watch.LongestDead(), 13s);
  }
  expectAllOff(c);
  EXPECT_FALSE(Listening(mixedPort_));
  EXPECT_FALSE(Listening(apiPort_));
}

}  // namespace
}  // namespace tev::appcore::test
