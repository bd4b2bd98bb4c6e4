#!/usr/bin/env bash
# Configures, builds and runs every test suite, then prints one closing summary.
#
#   linux (<preset>)    the native build (PRESET, default dev) under CTest
#   tsan (concurrency)  the suites labelled `concurrency` under ThreadSanitizer
#   debug containers    pure-logic suites with libstdc++'s checked containers
#                       and iterators (the `debug` preset; DEBUG_SUITES)
#   fuzz                each libFuzzer target for FUZZ_SECONDS (default 10)
#   windows (wine)      the MinGW-w64 cross build of the same code and tests,
#                       its dependencies prepared by scripts/windows-deps.sh,
#                       run under Wine by scripts/wine-test.sh
#   windows (wine, ru)  the path, system-text and data-folder suites again,
#                       under a Russian locale with a Cyrillic user profile
#
# Exits non-zero when anything fails to build or any suite fails. Set
# TEV_SKIP_WINDOWS=1 to leave out the Windows suite while iterating.
set -uo pipefail
cd "$(dirname "$0")/.."

preset=${PRESET:-dev}
status=0
declare -a lines logs

# A suite with a CTest log counts its tests; one without (log "-") counts as
# a single test that passed or failed.
run_suite() {  # name, log file or -, command...
  local name=$1 log=$2 started=$SECONDS; shift 2
  echo "=== $name ==="
  [[ $log == - ]] || rm -f "$log"
  local result=ok
  if ! "$@"; then result=FAILED; status=1; fi
  lines+=("$name: $result ($((SECONDS - started)) s)")
  logs+=("$name|$log|$result")
}

linux_suite() {
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" &&
    ctest --test-dir "build/$preset" --output-on-failure -j2 2>&1 | tee "build/$preset/ctest.log"
}

# Only the concurrency suites' own targets are built.
tsan_suite() {
  cmake --preset tsan >/dev/null || return 1
  local targets
  targets=$(ctest --test-dir build/tsan -N -L concurrency | sed -nE 's/^ *Test +#[0-9]+: (.*)$/test_\1/p')
  [[ -n $targets ]] || return 1
  # shellcheck disable=SC2086
  cmake --build --preset tsan --target $targets &&
    ctest --test-dir build/tsan -L concurrency --output-on-failure 2>&1 | tee build/tsan/ctest.log
}

# The page: Vitest, the end-to-end run against the executable built above,
# and the real window under a virtual display.
ui_suite() {
  (cd frontend && npm test --silent) &&
    node frontend/tests/e2e/run.mjs "build/$preset/bin/Tevrolan" build/e2e-artifacts &&
    scripts/window-shot.sh "build/$preset/bin/Tevrolan" build/e2e-artifacts/window.png
}

# Only suites whose code links no prebuilt C++ library can be built with
# _GLIBCXX_DEBUG (it changes the containers' layout).
debug_suites=${DEBUG_SUITES:-base tasks logger xray}
debug_suite() {
  local targets="" regex s
  for s in $debug_suites; do targets+=" test_$s"; done
  regex="^($(tr ' ' '|' <<<"$debug_suites"))\$"
  cmake --preset debug >/dev/null || return 1
  # shellcheck disable=SC2086
  cmake --build --preset debug --target $targets &&
    ctest --test-dir build/debug -R "$regex" --output-on-failure -j2 2>&1 | tee build/debug/ctest.log
}

windows_suite() {
  scripts/windows-deps.sh &&
    cmake --preset windows >/dev/null &&
    cmake --build --preset windows &&
    scripts/wine-test.sh build/windows
}

run_suite "linux ($preset)" "build/$preset/ctest.log" linux_suite
run_suite "page (vitest, e2e)" - ui_suite
run_suite "tsan (concurrency)" build/tsan/ctest.log tsan_suite
run_suite "debug containers" build/debug/ctest.log debug_suite
# Each fuzz target briefly, so that a crash found later shows up here too.
run_suite "fuzz (${FUZZ_SECONDS:-10}s per target)" - scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
if [[ ${TEV_SKIP_WINDOWS:-0} != 1 ]]; then
  run_suite "windows (wine)" build/windows/ctest.log windows_suite
  run_suite "windows (wine, ru_RU, Cyrillic profile)" build/windows/ctest-ru.log \
    scripts/wine-test.sh --ru build/windows
fi

echo
echo "=== summary ==="
for l in "${lines[@]}"; do echo "$l"; done
passed=0; failed=0
for entry in "${logs[@]}"; do
  IFS='|' read -r name log result <<<"$entry"
  if [[ $log == - ]]; then
    if [[ $result == ok ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    continue
  fi
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" 2>/dev/null | tail -1)
  if [[ -z $line ]]; then
    # A suite that did not get as far as running counts as one failure.
    echo "$name: no test results"
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad)); failed=$((failed + bad))
done
((failed == 0)) || status=1
echo "${passed} passed, ${failed} failed"
exit $status
