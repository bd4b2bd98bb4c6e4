#!/usr/bin/env bash
# Configures, builds and runs every test suite, then prints one closing summary.
#
#   linux (<preset>)  the native build (PRESET, default dev) under CTest
#   windows (wine)    the MinGW-w64 cross build of the same code and tests,
#                     its dependencies prepared by scripts/windows-deps.sh,
#                     run under Wine by scripts/wine-test.sh
#
# Exits non-zero when anything fails to build or any suite fails. Set
# TEV_SKIP_WINDOWS=1 to run the Linux suite alone while iterating.
set -uo pipefail
cd "$(dirname "$0")/.."

preset=${PRESET:-dev}
status=0
declare -a lines logs

run_suite() {  # name, log file, command...
  local name=$1 log=$2 started=$SECONDS; shift 2
  echo "=== $name ==="
  rm -f "$log"
  logs+=("$name|$log")
  if "$@"; then
    lines+=("$name: ok ($((SECONDS - started)) s)")
  else
    lines+=("$name: FAILED ($((SECONDS - started)) s)")
    status=1
  fi
}

linux_suite() {
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" &&
    ctest --test-dir "build/$preset" --output-on-failure -j2 2>&1 | tee "build/$preset/ctest.log"
}

windows_suite() {
  scripts/windows-deps.sh &&
    cmake --preset windows >/dev/null &&
    cmake --build --preset windows &&
    scripts/wine-test.sh build/windows
}

run_suite "linux ($preset)" "build/$preset/ctest.log" linux_suite
if [[ ${TEV_SKIP_WINDOWS:-0} != 1 ]]; then
  run_suite "windows (wine)" "build/windows/ctest.log" windows_suite
fi

echo
echo "=== summary ==="
for l in "${lines[@]}"; do echo "$l"; done
passed=0; failed=0
for entry in "${logs[@]}"; do
  name=${entry%%|*} log=${entry#*|}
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
