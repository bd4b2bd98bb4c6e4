#!/usr/bin/env bash
# Runs one Windows program under Wine for a build step that needs its answer:
#   wine-exec.sh <prefix folder> <seconds> <program.exe> [args...]
# The prefix is made first if it is not ready (its own time limits apply).
# The program's standard output and error are passed on once it has ended
# (Wine's server would otherwise hold the caller's pipes for a while), and
# the exit code is the program's, or 124 when it ran out of time.
set -uo pipefail
cd "$(dirname "$0")/.."
prefix=$1 limit=$2
shift 2
# shellcheck source=wine-env.sh
source scripts/wine-env.sh "$prefix" || exit 1
wine_prefix_ready || exit 1
out=$(mktemp "${TMPDIR:-/tmp}/tev-wine-exec.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/tev-wine-exec.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
timeout -k 10 "$limit" "$wine" "$@" </dev/null >"$out" 2>"$err"
status=$?
# The server this run started ends a few seconds after its last program;
# wait for that, so that nothing of this step outlives it.
wine_limited 30 "$wineserver" -w
cat "$out"
cat "$err" >&2
if ((status == 124 || status == 137)); then
  echo "wine-exec: $(basename "$1") did not finish within ${limit} s" >&2
fi
exit "$status"
