#!/usr/bin/env bash
# The long form of the supervisor's chaos run: 100 kills of the core at
# random moments with the system proxy on (the test suite runs 20). Prints
# the longest time the proxy pointed at a dead port, the cores left running
# and the seed. Usage: scripts/chaos.sh [build folder] [kills]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
kills=${2:-100}
preset=$(basename "$build")
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target test_supervisor_chaos
TEV_CHAOS_KILLS=$kills "$build/tests/integration/appcore/test_supervisor_chaos"
