// The backend's own memory: the resident set (VmRSS in /proc/<pid>/status)
// of the real executable a second after it printed its start URL, started
// --headless (no window) with a fresh data folder and the core stopped.
// Goal: 10 MB. Linux only.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "app_figures.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRuns = 5;
constexpr double kGoalMB = 10;

// VmRSS of `pid` in MB (MiB), or a negative value when unreadable.
double residentMB(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

double oneRun() {
  tev::bench::FreshApp app;
  auto child = app.launch.StartHeadless();
  if (!child) {
    std::printf("  start failed: %s\n", child.error().Text().c_str());
    return -1;
  }
  std::this_thread::sleep_for(1s);
  double mb = residentMB((*child)->Pid());
  (*child)->Terminate();
  (*child)->Wait(10s);
  return mb;
}

}  // namespace

int main() {
  return tev::bench::Measure("resident memory after start-up", kRuns, "MB", kGoalMB, oneRun) ? 0
                                                                                             : 1;
}
