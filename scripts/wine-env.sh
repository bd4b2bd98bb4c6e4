# Sourced by the scripts that run Windows programs under Wine:
#   source scripts/wine-env.sh <prefix folder>
# finds Wine ($wine, $wineserver), exports the environment every run shares
# (WINEPREFIX and the rest) and defines
#   wine_prefix_ready   makes the prefix if it is not ready yet
#   wine_stop           ends every process of the prefix and its server
#
# A prefix is ready only once its marker file exists, written after every
# set-up step has succeeded. A prefix without it was interrupted or failed
# half-way: it is removed and made again. Every step has a time limit, so a
# Wine that hangs (waiting for a display, a download or a dialog nobody can
# answer) fails the step instead of the whole run.

wine_find_tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null; then command -v "$name"; return; fi
    if [[ -x /usr/lib/wine/$name ]]; then echo "/usr/lib/wine/$name"; return; fi
  done
  return 1
}

wine=$(wine_find_tool wine64 wine) || { echo "wine: wine64 is not installed" >&2; return 1; }
wineserver=$(wine_find_tool wineserver64 wineserver) || { echo "wine: wineserver is missing" >&2; return 1; }

[[ -n ${1:-} ]] || { echo "wine-env.sh: no prefix folder given" >&2; return 1; }
WINEPREFIX=$(realpath -m "$1")
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers (they would want to download), no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

wine_ready_marker=$WINEPREFIX/.tevrolan-ready

# Runs a Wine command quietly with a time limit (seconds, then the command).
wine_limited() {
  local limit=$1
  shift
  timeout -k 10 "$limit" "$@" </dev/null >/dev/null 2>&1
}

wine_stop() {
  "$wineserver" -k >/dev/null 2>&1 || true
}

wine_setup_steps() {
  wine_limited "${TEV_WINEBOOT_LIMIT:-300}" "$wine" wineboot --init &&
    wine_limited 120 "$wineserver" -w &&
    # Windows get Wine's null graphics driver instead of an X server.
    wine_limited 60 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f &&
    # A crashing program ends at once instead of waiting in Wine's debugger,
    # which has no console to talk to here and would hold it until its time-out.
    { wine_limited 60 "$wine" reg delete \
      'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f || true; } &&
    wine_limited 120 "$wineserver" -w
}

wine_prefix_ready() {
  [[ -f $wine_ready_marker ]] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  # One set-up at a time: a build step and a test run may both ask.
  local lock started=$SECONDS
  exec {lock}>"$WINEPREFIX.lock"
  flock "$lock"
  if [[ -f $wine_ready_marker ]]; then
    exec {lock}>&-
    return 0
  fi
  if [[ -e $WINEPREFIX ]]; then
    echo "wine: $WINEPREFIX was left half made; making it again" >&2
    wine_stop
    rm -rf "$WINEPREFIX"
  fi
  if wine_setup_steps; then
    touch "$wine_ready_marker"
    echo "wine: prefix $WINEPREFIX made in $((SECONDS - started)) s" >&2
    exec {lock}>&-
    return 0
  fi
  echo "wine: setting up $WINEPREFIX failed or took too long" >&2
  wine_stop
  rm -rf "$WINEPREFIX"
  exec {lock}>&-
  return 1
}
