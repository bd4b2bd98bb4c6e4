#!/usr/bin/env bash
# Builds the `fuzz` preset and runs every libFuzzer target for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 60]
# Each target starts from its seed corpus in tests/fuzz/corpus/<name>/ (read
# only) plus the inputs it found in earlier runs (build/fuzz/corpus/<name>/).
# A crash leaves its input in build/fuzz/artifacts/ and fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz

cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz --target fuzz_targets || exit 1

status=0
found=0
mkdir -p "$build/artifacts"
for exe in "$build"/tests/fuzz/fuzz_*; do
  [[ -x $exe ]] || continue
  found=1
  name=${exe##*/fuzz_}
  work="$build/corpus/$name"
  mkdir -p "$work"
  echo "=== fuzz_$name: ${seconds}s ==="
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$work" "tests/fuzz/corpus/$name" \
    >"$build/fuzz_$name.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz_$name.log" || true
  else
    tail -n 40 "$build/fuzz_$name.log"
    echo "fuzz_$name: FAILED (input kept in $build/artifacts/)" >&2
    status=1
  fi
done
((found)) || { echo "fuzz: no targets built" >&2; exit 1; }
exit $status
