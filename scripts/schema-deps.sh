#!/usr/bin/env bash
# Installs the node packages of the configuration schema check
# (tests/schema: ajv, the community schema of mihomo configurations, a YAML
# reader) from its lock file. Idempotent: nothing is fetched while the
# installed tree matches the lock file. Needs node and npm (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/../tests/schema"

stamp=node_modules/.tevrolan-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  echo "deps: schema check packages present"
  exit 0
fi
echo "deps: installing the schema check packages (npm ci)"
# --ignore-scripts: the schema package's install hook insists on another
# package manager and is not needed to read its JSON files.
npm ci --ignore-scripts --no-audit --no-fund
echo "$want" >"$stamp"
