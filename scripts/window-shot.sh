#!/usr/bin/env bash
# Opens the real window under a virtual display and keeps a screenshot of it:
#   window-shot.sh <executable> <screenshot.png>
# Fails when no window called "Tevrolan" appears, or when what it shows
# stays a flat surface (a page that never drew, a black web view) for 40 s.
# The program runs on a fresh data folder and is ended with SIGTERM.
set -uo pipefail
exe=$1 shot=$2
if [[ -z ${TEV_IN_XVFB:-} ]]; then
  TEV_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi
mkdir -p "$(dirname "$shot")"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} "$exe" --data-dir "$data" >"$data.log" 2>&1 &
pid=$!
ok=0
for _ in $(seq 40); do
  sleep 1
  kill -0 "$pid" 2>/dev/null || break
  id=$(xwininfo -root -tree 2>/dev/null | awk '/"Tevrolan": \("Tevrolan"/ && $0 !~ /10x10/ { print $1; exit }')
  [[ -n $id ]] || continue
  # import grabs the X server while it reads the window; bounded, so that a
  # capture that never completes cannot hold the display (and the program
  # waiting on it) for good.
  timeout 10 import -window "$id" "$shot" 2>/dev/null || continue
  # A drawn page has text, borders and accents: many distinct colours.
  colours=$(identify -format %k "$shot" 2>/dev/null || echo 0)
  if ((colours >= 40)); then
    ok=1
    break
  fi
done
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 20); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
if kill -0 "$pid" 2>/dev/null; then
  echo "window-shot: the program did not end within 10 s of SIGTERM; killed" >&2
  kill -KILL "$pid" 2>/dev/null
  ok=0
fi
wait "$pid" 2>/dev/null
if ((ok)); then
  echo "window-shot: the window shows the page ($colours colours): $shot"
  rm -f "$data.log"
  exit 0
fi
echo "window-shot: no drawn window within 40 s; the program said:" >&2
cat "$data.log" >&2
rm -f "$data.log"
exit 1
