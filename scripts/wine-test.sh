#!/usr/bin/env bash
# Runs the Windows test executables of a cross build under Wine, one CTest
# test per suite, and leaves CTest's log in <build>/ctest.log.
#
# The Wine prefix lives inside the build folder (created on first use), so
# runs in different work trees never share registry, named objects or files,
# and nothing needs a display: windows are created by Wine's null driver.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows}

find_tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null; then command -v "$name"; return; fi
    if [[ -x /usr/lib/wine/$name ]]; then echo "/usr/lib/wine/$name"; return; fi
  done
  return 1
}
wine=$(find_tool wine64 wine) || { echo "wine-test: wine64 is not installed" >&2; exit 1; }
wineserver=$(find_tool wineserver64 wineserver) || { echo "wine-test: wineserver is missing" >&2; exit 1; }

export WINEPREFIX=$PWD/$build/wineprefix
export WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers (they would want to download), no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  started=$SECONDS
  "$wine" wineboot --init >/dev/null 2>&1
  "$wineserver" -w
  # Windows get Wine's null graphics driver instead of an X server.
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  "$wineserver" -w
  echo "wine-test: prefix created in $((SECONDS - started)) s"
fi

# One server for the whole run instead of one per test start, and Wine's own
# services started now with their output discarded: started by the first
# test instead, they would inherit its output pipe and keep CTest waiting
# for that test long after it ended.
"$wineserver" -p
"$wine" wineboot </dev/null >/dev/null 2>&1
# A crashing test ends at once instead of waiting in Wine's debugger, which
# has no console to talk to here and would hold the test until its time-out.
"$wine" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
  </dev/null >/dev/null 2>&1 || true
# A hung test fails after 10 minutes instead of holding up the whole run.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 2>&1 | tee "$build/ctest.log"
status=${PIPESTATUS[0]}
"$wineserver" -k
exit "$status"
