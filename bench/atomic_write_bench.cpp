// The cost of crash safety: WriteFileAtomic (temporary file, flush to disk,
// rename) against a plain overwrite of the same bytes, at settings-file and
// profile-file sizes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/utils/files.h"

namespace fs = std::filesystem;

namespace {

// The folder is made once, on the first call, under the system temp directory with a random number
// in its name; main removes it and everything in it after all benchmarks have run.
fs::path benchDir() {
  static fs::path dir = [] {
    fs::path d =
        fs::temp_directory_path() / ("tevrolan-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_PlainWrite(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  fs::path target = benchDir() / "plain.json";
  // Each iteration truncates and rewrites the same file with no flush to disk; this is the
  // baseline for the atomic write.
  for (auto _ : state) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    benchmark::DoNotOptimize(out.good());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AtomicWrite(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  fs::path target = benchDir() / "atomic.json";
  for (auto _ : state) {
    auto s = tev::WriteFileAtomic(target, data);
    // A failed write marks the benchmark as skipped, with the error's text.
    if (!s) state.SkipWithError(s.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Each benchmark runs at 1 KiB and at 256 KiB.
BENCHMARK(BM_PlainWrite)->Arg(1 << 10)->Arg(256 << 10);
BENCHMARK(BM_AtomicWrite)->Arg(1 << 10)->Arg(256 << 10);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(benchDir(), ec);
  return 0;
}
