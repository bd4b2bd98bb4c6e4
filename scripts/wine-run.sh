#!/usr/bin/env bash
# CTest's launcher for one Windows test program under Wine:
#   wine-run.sh <wine> <program.exe> [args...]
#
# Wine hands its own standard error to every process a test starts (and to
# the console host it creates for a child without a window), so a process
# that outlives its test would hold CTest's output pipe open and CTest would
# wait for that test until its time-out, long after it ended. The test's
# output therefore goes to a file, which is printed once the test itself has
# ended; strays are stopped by wine-test.sh's "wineserver -k" at the end.
set -u
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/tev-wine-run.XXXXXX")
trap 'rm -f "$out"' EXIT
# Below CTest's own 600 s limit, so a hung test still shows what it printed.
limit=${TEV_WINE_TEST_LIMIT:-540}
timeout -k 10 "$limit" "$wine" "$@" </dev/null >"$out" 2>&1
status=$?
cat "$out"
if [[ $status -eq 124 || $status -eq 137 ]]; then
  echo "wine-run: $(basename "$1") was stopped after ${limit} s" >&2
fi
exit "$status"
