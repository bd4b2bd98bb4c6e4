#!/usr/bin/env bash
# Runs every benchmark and prints each measured figure as a ratio against its
# baseline from the same run, so the numbers mean something on a noisy machine.
# Pairs are named BM_<Baseline>/<arg> and BM_<Subject>/<arg> in bench/pairs.txt.
# The figure_* programs measure the real executable (or, for the delay-test
# batch, the controller against devcore as the core) and print their own
# figures against absolute goals.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out=$build/bench
mkdir -p "$out"
for exe in "$build"/bench/bench_*; do
  [[ -x $exe ]] || continue
  name=$(basename "$exe")
  echo "=== $name ==="
  "$exe" --benchmark_format=json --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    --benchmark_min_time=0.2 >/dev/null
  python3 scripts/bench_ratios.py bench/pairs.txt "$out/$name.json"
done
for exe in "$build"/bench/figure_*; do
  [[ -x $exe ]] || continue
  echo "=== $(basename "$exe") ==="
  "$exe"
done
