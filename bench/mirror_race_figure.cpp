// How quickly a small file (a subscription) comes from the fastest of ten
// mirrors: each mirror on 127.0.0.1 holds its answer back for a random
// 20-300 ms (drawn anew every round from a printed seed; give another seed
// as the first argument), and FetchSmallFileAtomic asks all ten at once.
// The figure is the time to the file in place against the fastest mirror's
// own delay, the median over the rounds; the goal is at most 1.1 times.
// Also, as this machine's baseline, the same fetch from the fastest mirror
// alone.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/downloader/downloader.h"
#include "local_http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMirrors = 10;
constexpr int kRounds = 15;
constexpr int kMinDelayMs = 20;
constexpr int kMaxDelayMs = 300;
constexpr double kGoalRatio = 1.1;
constexpr unsigned kDefaultSeed = 20261216;

// A subscription-sized body: 32 KiB of proxy lines.
std::string subscription() {
  std::string s = "proxies:\n";
  for (int i = 0; s.size() < 32 * 1024; ++i) {
    s += "  - {name: node" + std::to_string(i) +
         ", type: vless, server: n.example, port: 443, uuid: 0}\n";
  }
  return s;
}

double fetchMs(const std::vector<std::string>& urls, const std::string& dest) {
  tev::downloader::Options o;
  o.URLs = urls;
  o.DestPath = dest;
  o.MaxBytes = 52428800;
  Clock::time_point start = Clock::now();
  tev::Status st = tev::downloader::FetchSmallFileAtomic(tev::Context::Background(), o);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!st) {
    std::printf("mirror race: the fetch failed: %s\n", st.error().Text().c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seed =
      argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : kDefaultSeed;
  auto body = std::make_shared<const std::string>(subscription());
  std::array<std::atomic<int>, kMirrors> delays{};
  std::vector<std::unique_ptr<tev::bench::LocalServer>> mirrors;
  std::vector<std::string> urls;
  for (int i = 0; i < kMirrors; ++i) {
    mirrors.push_back(std::make_unique<tev::bench::LocalServer>(
        [&delay = delays[static_cast<std::size_t>(i)], body](const httplib::Request&,
                                                             httplib::Response& res) {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay.load()));
          res.set_content(*body, "text/yaml");
        }));
    if (!mirrors.back()->Up()) {
      std::printf("mirror race: no port for a mirror\n");
      return 1;
    }
    urls.push_back(mirrors.back()->Url("/sub.yaml"));
  }
  fs::path dir = fs::temp_directory_path() /
                 ("tevrolan-mirror-race-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::string dest = (dir / "sub.yaml").string();

  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> draw(kMinDelayMs, kMaxDelayMs);
  std::vector<double> ratios, aloneRatios;
  std::printf("mirror race: %d mirrors, delays %d-%d ms, seed %u, %d rounds\n", kMirrors,
              kMinDelayMs, kMaxDelayMs, seed, kRounds);
  for (int round = 0; round < kRounds; ++round) {
    int fastest = kMaxDelayMs, fastestAt = 0;
    std::string shown;
    for (int i = 0; i < kMirrors; ++i) {
      int d = draw(rng);
      delays[static_cast<std::size_t>(i)] = d;
      shown += (i ? " " : "") + std::to_string(d);
      if (d < fastest) {
        fastest = d;
        fastestAt = i;
      }
    }
    double all = fetchMs(urls, dest);
    // The losers' answers are let go before the next fetch.
    std::this_thread::sleep_for(std::chrono::milliseconds(kMaxDelayMs));
    double alone = fetchMs({urls[static_cast<std::size_t>(fastestAt)]}, dest);
    ratios.push_back(all / fastest);
    aloneRatios.push_back(alone / fastest);
    std::printf(
        "  round %2d: delays [%s] ms, fastest %d ms: all ten %.1f ms (%.3fx), "
        "it alone %.1f ms (%.3fx)\n",
        round + 1, shown.c_str(), fastest, all, all / fastest, alone, alone / fastest);
  }
  double ratio = tev::bench::Median(ratios);
  std::printf(
      "mirror race: the first good answer of %d in place at a median %.3fx the fastest "
      "mirror's delay over %d rounds (goal <= %.1fx: %s)\n"
      "  baseline: the fastest mirror asked alone, median %.3fx its delay\n",
      kMirrors, ratio, kRounds, kGoalRatio, ratio <= kGoalRatio ? "met" : "MISSED",
      tev::bench::Median(aloneRatios));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
