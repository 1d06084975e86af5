#!/usr/bin/env bash
# Installs what is missing, builds one demo and the stand-in platform (the optimised preset) and
# runs the demo on it:
#   scripts/run-demo.sh cam_encode_resize -c 299
set -euo pipefail
cd "$(dirname "$0")/.."
programs="cam_encode_resize cam_scale_encode cam_wrap_encode cam_display cam_motion_detect"
usage="usage: $0 PROGRAM [OPTIONS...], PROGRAM one of: $programs"
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
program="$1"
shift
[[ " $programs " == *" $program "* ]] || { echo "$0: unknown program '$program'; $usage" >&2; exit 2; }

scripts/install-deps.sh >&2
cmake --preset release >&2
# Only what the run needs, not the tests and measurements.
cmake --build --preset release --target kestrum "$program" >&2
exec "build/release/bin/$program" "$@"
