#!/usr/bin/env bash
# The checks a reviewer would otherwise make by hand; fails when any finds
# something (each one runs, so one run shows every kind of finding):
#   format       clang-format --dry-run over every tracked C++ file
#                (`make format` fixes them)
#   module deps  an include of a module that is not in the including
#                module's DEPS (scripts/check_module_deps.py)
#   clang-tidy   over the project's own sources that the given build compiles
# clang-tidy 16 is the newest in Debian 12; it spells C++23 "c++2b", and its
# concepts level must be raised for libstdc++'s <expected> to be visible.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
failed=()

format_report=$(git ls-files -z '*.h' '*.cpp' | xargs -0 -n 50 clang-format --dry-run 2>&1 |
  grep ': warning: code should be clang-formatted' || true)
if [[ -n $format_report ]]; then
  cut -d: -f1 <<<"$format_report" | sort | uniq -c |
    awk '{ printf "%s: %d place(s) not clang-formatted\n", $2, $1 }'
  echo "lint: $(wc -l <<<"$format_report") formatting finding(s); 'make format' fixes them" >&2
  failed+=(format)
else
  echo "lint: every file clang-formatted"
fi

python3 scripts/check_module_deps.py src || failed+=("module deps")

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
if ((${#files[@]} == 0)); then
  echo "lint: no sources for clang-tidy"
else
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  status=0
  printf '%s\n' "${files[@]}" | sort -u | xargs -P2 -n4 "$tidy" -p "$build" --quiet \
    --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
    --extra-arg=-Wno-builtin-macro-redefined --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1 ||
    status=1
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' "$log" || true
  if ((status != 0)); then
    failed+=(clang-tidy)
  else
    echo "lint: clang-tidy found nothing in ${#files[@]} files"
  fi
fi

if ((${#failed[@]} > 0)); then
  echo "lint: findings above (${failed[*]})" >&2
  exit 1
fi
echo "lint: clean"
