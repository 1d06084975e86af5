#!/usr/bin/env bash
# Installs what is missing, builds the optimised preset and runs one demo on the stand-in platform:
#   scripts/run-demo.sh cam_encode_resize -c 299
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [OPTIONS...]" >&2; exit 2; }
program="$1"
shift

scripts/install-deps.sh >&2
cmake --preset release >&2
cmake --build --preset release >&2
exec "build/release/bin/$program" "$@"
