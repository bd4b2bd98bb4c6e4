#!/usr/bin/env bash
# Runs clang-tidy over the project's own sources with the build's compile database.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
mapfile -t files < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
if ((${#files[@]} == 0)); then echo "lint: nothing to check"; exit 0; fi
printf '%s\n' "${files[@]}" | xargs -P2 -n8 clang-tidy -p "$build" --quiet
echo "lint: ${#files[@]} files clean"
