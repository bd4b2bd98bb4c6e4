#!/usr/bin/env bash
# Runs clang-tidy over the project's own sources that the given build compiles.
# clang-tidy 16 is the newest in Debian 12; it spells C++23 "c++2b", and its
# concepts level must be raised for libstdc++'s <expected> to be visible.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
tidy=$(command -v clang-tidy-16 || command -v clang-tidy)
db="$build/compile_commands.json"
[[ -f $db ]] || { echo "lint: no $db; build first" >&2; exit 1; }

mapfile -t files < <(python3 - "$db" <<'PY'
import json, os, sys
root = os.getcwd()
for entry in json.load(open(sys.argv[1])):
    f = os.path.relpath(entry["file"], root)
    if f.startswith(("src/", "tools/")):
        print(f)
PY
)
if ((${#files[@]} == 0)); then echo "lint: nothing to check"; exit 0; fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${files[@]}" | sort -u | xargs -P2 -n4 "$tidy" -p "$build" --quiet \
  --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
  --extra-arg=-Wno-builtin-macro-redefined --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1 ||
  status=1
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' "$log" || true
if ((status != 0)); then echo "lint: findings above" >&2; exit 1; fi
echo "lint: ${#files[@]} files clean"
