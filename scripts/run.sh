#!/usr/bin/env bash
# Starts the application for a trial run:  scripts/run.sh <executable> <data folder> [args...]
# Without a display (no DISPLAY or WAYLAND_DISPLAY) it starts headless and
# says so; the address to open is printed by the application.
set -uo pipefail
exe=$1 data=$2
shift 2
mkdir -p "$data"
args=(--data-dir "$data" "$@")
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run: no display here, starting without a window (--headless); open the address below in a browser" >&2
  args+=(--headless)
fi
echo "run: data folder $data" >&2
# From the executable's folder: a build under the temporary folder (a clone
# in /tmp) counts as a development run, whose program folder - where the
# development seed lies - is the working folder.
data=$(realpath -m "$data")
args[1]=$data
cd "$(dirname "$exe")" || exit 1
exec "./$(basename "$exe")" "${args[@]}"
