// Shared by the figures of the real executable's start-up: a copy started
// headless in fresh folders of its own, and the summary line each figure
// prints (median and maximum over its runs, against its goal).
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "app_launch.h"
#include "support/test_support.h"

namespace tev::bench {

// A headless copy with a fresh data folder (the core stopped: nothing was
// ever switched on there), removed with its folders.
struct FreshApp {
  test::TempDir data;
  test::TempDir runtime;
  test::AppLaunch launch{TEV_APP_EXE, data.path(), runtime.path()};
};

// "<name>: median <m> <unit>, max <x> <unit> over <n> runs (goal <= <goal> <unit>: met)";
// false when no run succeeded.
inline bool Report(const char* name, std::vector<double> values, const char* unit, double goal,
                   int failures) {
  if (values.empty()) {
    std::printf("%s: no successful run (%d failed)\n", name, failures);
    return false;
  }
  std::sort(values.begin(), values.end());
  double median = values[values.size() / 2];
  if (values.size() % 2 == 0) median = (median + values[values.size() / 2 - 1]) / 2;
  std::printf("%s: median %.1f %s, max %.1f %s over %zu runs (goal <= %.0f %s: %s)", name, median,
              unit, values.back(), unit, values.size(), goal, unit,
              median <= goal ? "met" : "MISSED");
  if (failures > 0) std::printf(", %d runs failed", failures);
  std::printf("\n");
  return true;
}

// Runs `oneRun` `runs` times (a negative value is a failed run) and reports.
template <typename Run>
bool Measure(const char* name, int runs, const char* unit, double goal, Run oneRun) {
  std::vector<double> values;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    double v = oneRun();
    if (v < 0) {
      ++failures;
    } else {
      values.push_back(v);
    }
  }
  return Report(name, std::move(values), unit, goal, failures);
}

}  // namespace tev::bench
