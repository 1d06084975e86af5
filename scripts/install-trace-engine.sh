#!/usr/bin/env bash
# Installs Chrome DevTools' trace engine, which the timeline's test reads the timeline with, into
# tests/tools/trace_engine/node_modules, exactly as its package-lock.json pins it (versions and
# integrity hashes); package scripts are not run. Again only when the lock file changed since.
# Needs node and npm (scripts/install-deps.sh installs them from Debian, then runs this).
set -euo pipefail
cd "$(dirname "$0")/../tests/tools/trace_engine"
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "${0##*/}: $tool is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
done
if [ -d node_modules ] && [ node_modules -nt package-lock.json ]; then
  exit 0
fi
npm ci --ignore-scripts --no-audit --no-fund
touch node_modules
