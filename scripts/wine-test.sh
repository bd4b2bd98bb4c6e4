#!/usr/bin/env bash
# Runs the Windows test executables of a cross build under Wine, one CTest
# test per suite.
#   wine-test.sh [--ru] [build folder] [ctest arguments...]
#
# Without --ru: every suite, in the prefix <build>/wineprefix, CTest's log in
# <build>/ctest.log.
# With --ru: the suites that handle paths, system texts and the data folder
# (TEV_WINE_RU_SUITES, a CTest name pattern) as a Russian user would run
# them: LANG=ru_RU.UTF-8 (Wine's ANSI code page 1251, OEM 866) and a Windows
# user whose name is Cyrillic with a space, so the profile, AppData and
# temporary folders, and with them every test's data folder, are non-ASCII
# paths. Its own prefix <build>/wineprefix-ru, log in <build>/ctest-ru.log.
#
# Each prefix lives inside the build folder (made on first use by
# scripts/wine-env.sh), so runs in different work trees never share registry,
# named objects or files, and nothing needs a display: windows are created by
# Wine's null driver. The prefix's server is stopped when the run ends,
# however it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
pass=all
if [[ ${1:-} == --ru ]]; then
  pass=ru
  shift
fi
build=${1:-build/windows}
shift || true

prefix=$build/wineprefix
log=$build/ctest.log
filter=()
# The chaos run (hundreds of process starts and kills) hung once under Wine
# outside its own deadlock guard while the Wine server spun at 80 % CPU; it
# stays in the Linux and ThreadSanitizer suites, and TEV_WINE_CHAOS=1 brings
# it back here until that is understood.
if [[ ${TEV_WINE_CHAOS:-0} != 1 ]]; then
  filter=(-E '^supervisor_chaos$')
fi
if [[ $pass == ru ]]; then
  prefix=$build/wineprefix-ru
  log=$build/ctest-ru.log
  filter=(-R "${TEV_WINE_RU_SUITES:-^(sys|utils|datadir|settings)$}")
  locale -a 2>/dev/null | grep -qix 'ru_RU.utf8' ||
    { echo "wine-test: the ru_RU.UTF-8 locale is missing (make deps generates it)" >&2; exit 1; }
  export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
  # Wine names the Windows user (and the profile folder) after the Unix one.
  export USER="Тестовый Пользователь" LOGNAME="Тестовый Пользователь"
fi

# shellcheck source=wine-env.sh
source scripts/wine-env.sh "$prefix" || exit 1
wine_prefix_ready || exit 1
trap wine_stop EXIT

# One server for the whole run instead of one per test start, and Wine's own
# services started now with their output discarded: started by the first
# test instead, they would inherit its output pipe and keep CTest waiting
# for that test long after it ended.
"$wineserver" -p
wine_limited 120 "$wine" wineboot || { echo "wine-test: Wine did not start in $WINEPREFIX" >&2; exit 1; }
# A hung test fails after 10 minutes instead of holding up the whole run.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 "${filter[@]}" "$@" 2>&1 | tee "$log"
exit "${PIPESTATUS[0]}"
