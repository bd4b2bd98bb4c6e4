// The cost of building the runtime configuration from a large profile
// (5,000 proxies, 200 groups, 20,000 rules) against a bare yaml-cpp parse
// and emit of the same text: everything the builder does beyond reading and
// writing YAML (type-keeping parse and emit, settings, rules, reference
// check, atomic write) shows up as the ratio.
#include <benchmark/benchmark.h>

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/clash/profiles.h"
#include "core/clash/runtime_config.h"
#include "core/utils/files.h"
#include "core/utils/paths.h"

namespace fs = std::filesystem;

namespace {

// Group members are taken in blocks of 25 modulo kProxies, so 200 groups of 25 name each of the
// 5,000 proxies exactly once.
constexpr int kProxies = 5000;
constexpr int kGroups = 200;
constexpr int kRules = 20000;

std::string largeProfile() {
  std::string t = "mixed-port: 7890\nmode: rule\nlog-level: info\nproxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    t += "  - {name: \"node-" + std::to_string(i) + "\", type: ss, server: 10." +
         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
         ".1, port: 8388, cipher: aes-256-gcm, password: \"pw" + std::to_string(i) +
         "\", udp: true}\n";
  }
  t += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    t += "  - name: group-" + std::to_string(g) +
         "\n    type: " + (g % 2 == 0 ? "select" : "url-test") +
         "\n    url: http://test.example/204\n" + "    interval: 300\n    proxies:\n";
    for (int m = 0; m < 25; ++m) {
      t += "      - node-" + std::to_string((g * 25 + m) % kProxies) + "\n";
    }
  }
  t += "rules:\n";
  const char* types[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR"};
  // Rule types cycle every four rules. Each fourth rule is an IP-CIDR /24 built like the server
  // addresses, the others name a distinct domain, and rule r targets group r mod 200.
  for (int r = 0; r < kRules; ++r) {
    const char* type = types[r % 4];
    std::string payload =
        r % 4 == 3 ? "10." + std::to_string(r / 256 % 256) + "." + std::to_string(r % 256) + ".0/24"
                   : "site" + std::to_string(r) + ".example.com";
    t +=
        "  - " + std::string(type) + "," + payload + ",group-" + std::to_string(r % kGroups) + "\n";
  }
  t += "  - MATCH,group-0\n";
  return t;
}

// Built once and shared by both benchmarks, so generating it stays out of the timed loops.
const std::string& profileText() {
  static const std::string text = largeProfile();
  return text;
}

struct BenchData {
  fs::path dir;
  // Points the data folder at a fresh temporary folder, writes the profile at both subscription
  // paths and indexes it as the local entry "big", which is the id BuildRuntimeConfig is asked
  // for. The writes' results are not checked.
  BenchData() {
    dir = fs::temp_directory_path() /
          ("tevrolan-bench-runtime-" + std::to_string(std::random_device{}()));
    tev::SetDataDir(dir);
    (void)tev::WriteFileAtomic(dir / "Subscriptions" / "big.yaml", profileText());
    (void)tev::WriteFileAtomic(dir / "Subscriptions" / "origin" / "big.yaml", profileText());
    tev::clash::SubIndexItem item;
    item.id = "big";
    item.name = "big";
    item.type = "local";
    (void)tev::clash::ReplaceSubIndex({item});
  }
  // As a function-local static, this runs at program exit and removes the whole folder.
  ~BenchData() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BenchData& data() {
  static BenchData d;
  return d;
}

void BM_YamlParseEmit(benchmark::State& state) {
  const std::string& text = profileText();
  for (auto _ : state) {
    YAML::Node doc = YAML::Load(text);
    YAML::Emitter out;
    out << doc;
    benchmark::DoNotOptimize(out.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_BuildRuntimeConfig(benchmark::State& state) {
  // Prepares the data folder on first use, before the timed loop starts.
  data();
  for (auto _ : state) {
    auto s = tev::clash::BuildRuntimeConfig("big", "", "", false);
    if (!s) state.SkipWithError(s.error().Text().c_str());
  }
  // Throughput is counted against the profile text's size, as in the baseline, so the two rates
  // compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(profileText().size()));
}

}  // namespace

BENCHMARK(BM_YamlParseEmit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildRuntimeConfig)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
