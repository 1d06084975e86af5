#!/usr/bin/env bash
# Installs what is missing for it, builds one demo and the stand-in platform (the optimised preset,
# in build/demo) and runs the demo on it:
#   scripts/run-demo.sh cam_encode_resize -c 299
set -euo pipefail
cd "$(dirname "$0")/.."
programs="cam_encode_resize cam_scale_encode cam_wrap_encode cam_display cam_motion_detect"
usage="usage: $0 PROGRAM [OPTIONS...], PROGRAM one of: $programs"
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
program="$1"
shift
[[ " $programs " == *" $program "* ]] || { echo "$0: unknown program '$program'; $usage" >&2; exit 2; }

# What building and running need; the test command installs what the tests add.
scripts/install-deps.sh run >&2
# The optimised preset in a build tree of its own, configured without the tests, and only what the run
# needs built: the stand-in and the program.
build=build/demo
cmake --preset release -B "$build" -DDEMO_BUILD_TESTS=OFF >&2
cmake --build "$build" --target kestrum "$program" >&2
exec "$build/bin/$program" "$@"
