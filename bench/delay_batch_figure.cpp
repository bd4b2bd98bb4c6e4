// How fast the user's delay-test batch goes: 1,000 nodes that answer after
// 50 ms each, probed by the batch's 10 workers through devcore as the core.
// The ideal is 1000 x 50 ms / 10 = 5 s; the goal is a wall time of at most
// 1.1 times that. Also the events per second the page receives (a start
// and a result per node, and the final one), and, as the baseline of this
// machine, what one delay request costs devcore alone (asked in turn,
// without the batch): the batch against 1000 of those spread over 10.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/format.h"
#include "core/clash/controller_client.h"
#include "supervisor_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 1000;
constexpr int kDelayMs = 50;
constexpr int kRuns = 3;
constexpr double kIdealSeconds = kNodes * kDelayMs / 1000.0 / 10;
constexpr double kGoalRatio = 1.1;

// The supervisor tests' data folder (devcore as the core, free ports), with
// a profile of kNodes nodes.
class BatchSetup : public tev::appcore::test::SupervisorFixture {
 public:
  void TestBody() override {}
  bool Prepare() {
    SetUp();
    std::string text = "proxies:\n";
    for (int i = 0; i < kNodes; ++i) {
      text += tev::Sprintf(
          "  - {name: n%d, type: vless, server: n.example, port: 443, "
          "x-devcore-delay: %d}\n",
          i, kDelayMs);
    }
    text += "rules:\n  - MATCH,DIRECT\n";
    replaceProfile(text);
    return !HasFailure();
  }
  void Finish() { TearDown(); }
  tev::appcore::Controller& Controller() { return build(); }
  std::size_t Events() const { return sink_.Events().size(); }
};

// Milliseconds one delay request takes, asked straight of the core in turn.
double singleRequestMs() {
  constexpr int kRequests = 20;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (!tev::clash::GetProxyDelay(tev::Context::Background(), "n1", "", 5000)) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRequests;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  BatchSetup setup;
  if (!setup.Prepare()) {
    std::printf("delay batch: the data folder could not be prepared\n");
    return 1;
  }
  tev::appcore::Controller& c = setup.Controller();
  // The core is started once, outside the measured batches.
  if (auto first = c.Delay.TestProxy(tev::Context::Background(), "n0"); !first) {
    std::printf("delay batch: no core for the test: %s\n", first.error().Text().c_str());
    return 1;
  }
  std::vector<double> seconds, rates;
  for (int run = 0; run < kRuns; ++run) {
    std::size_t before = setup.Events();
    Clock::time_point start = Clock::now();
    c.Delay.TestAllProxies(tev::Context::Background(), {});
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    seconds.push_back(s);
    rates.push_back(static_cast<double>(setup.Events() - before) / s);
  }
  double wall = median(seconds);
  double ratio = wall / kIdealSeconds;
  std::printf(
      "delay batch of %d nodes (%d ms each, 10 workers): median %.2f s, %.2fx the ideal "
      "%.1f s over %d runs (goal <= %.1fx: %s); %.0f events/s\n",
      kNodes, kDelayMs, wall, ratio, kIdealSeconds, kRuns, kGoalRatio,
      ratio <= kGoalRatio ? "met" : "MISSED", median(rates));
  double single = singleRequestMs();
  double baseline = kNodes * single / 1000 / 10;
  std::printf(
      "  baseline: one delay request of devcore alone %.1f ms; the batch is %.2fx "
      "1000 of those over 10 workers (%.2f s)\n",
      single, wall / baseline, baseline);
  setup.Finish();
  return 0;
}
