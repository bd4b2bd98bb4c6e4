// How soon the page hears from a freshly started program: the time from
// starting the real executable (--headless, a fresh data folder, the core
// stopped) until the first "app-state-sync" arrives on the event stream,
// with the start URL read, the sign-in and the stream's connection on the
// way, as a page does it. Goal: 50 ms.
#include <chrono>
#include <cstdio>

#include "app_figures.h"
#include "bridge_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 20;
constexpr double kGoalMs = 50;

// Milliseconds from start to the first state event; a negative value when
// the run failed (the reason is printed).
double oneRun() {
  tev::bench::FreshApp app;
  Clock::time_point started = Clock::now();
  auto child = app.launch.StartHeadless();
  if (!child) {
    std::printf("  start failed: %s\n", child.error().Text().c_str());
    return -1;
  }
  auto bridge = tev::test::BridgeSession::Open(tev::test::AppLaunch::StartUrlOf(**child));
  if (!bridge) {
    std::printf("  sign-in failed: %s\n", bridge.error().Text().c_str());
    return -1;
  }
  tev::test::EventStream events(*bridge);
  bool heard = events.WaitFor("app-state-sync", 0, 10s).has_value();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  (*child)->Terminate();
  (*child)->Wait(10s);
  if (!heard) std::printf("  no app-state-sync within 10 s (the stream came after it?)\n");
  return heard ? ms : -1;
}

}  // namespace

int main() {
  return tev::bench::Measure("start to first app-state-sync", kRuns, "ms", kGoalMs, oneRun) ? 0 : 1;
}
