#!/usr/bin/env bash
# Configures, builds and runs every test suite, then prints one closing summary.
# Exits non-zero when anything fails to build or any suite fails.
set -uo pipefail
cd "$(dirname "$0")/.."

preset=${PRESET:-dev}
status=0
rm -f build/*/ctest.log  # a stale log must not count in the summary
declare -a lines

run_suite() {  # name, command...
  local name=$1; shift
  echo "=== $name ==="
  if "$@"; then lines+=("$name: ok"); else lines+=("$name: FAILED"); status=1; fi
}

linux_suite() {
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" &&
    ctest --test-dir "build/$preset" --output-on-failure -j2 2>&1 | tee "build/$preset/ctest.log"
}

# The concurrency-heavy suites once more under ThreadSanitizer; only their
# own targets are built.
tsan_suite() {
  cmake --preset tsan >/dev/null || return 1
  local targets
  targets=$(ctest --test-dir build/tsan -N -L concurrency | sed -nE 's/^ *Test +#[0-9]+: (.*)$/test_\1/p')
  [[ -n $targets ]] || return 1
  # shellcheck disable=SC2086
  cmake --build --preset tsan --target $targets &&
    ctest --test-dir build/tsan -L concurrency --output-on-failure 2>&1 | tee build/tsan/ctest.log
}

run_suite "linux ($preset)" linux_suite
run_suite "tsan (concurrency)" tsan_suite
# Each fuzz target briefly, so that a crash found later shows up here too.
run_suite "fuzz (${FUZZ_SECONDS:-10}s per target)" scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

echo
echo "=== summary ==="
for l in "${lines[@]}"; do echo "$l"; done
passed=0; failed=0
for log in "build/$preset/ctest.log" build/tsan/ctest.log; do
  [[ -f $log ]] || continue
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  [[ -n $line ]] || continue
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad)); failed=$((failed + bad))
done
((failed == 0)) || status=1
echo "${passed} passed, ${failed} failed"
exit $status
