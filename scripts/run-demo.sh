#!/usr/bin/env bash
# Installs what is missing for it, builds one demo and the stand-in platform (the optimised preset,
# in build/demo) and runs the demo on it:
#   scripts/run-demo.sh cam_encode_resize -c 299
#   scripts/run-demo.sh --build-only    installs and builds every program so, and runs none (the test
#                                       command's first step: what this command builds, builds)
set -euo pipefail
cd "$(dirname "$0")/.."
programs="cam_encode_resize cam_scale_encode cam_wrap_encode cam_display cam_motion_detect"
usage="usage: $0 PROGRAM [OPTIONS...], PROGRAM one of: $programs; or $0 --build-only"
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
program="$1"
shift
if [ "$program" = --build-only ]; then
  targets=(kestrum $programs)
else
  [[ " $programs " == *" $program "* ]] || { echo "$0: unknown program '$program'; $usage" >&2; exit 2; }
  targets=(kestrum "$program")
fi

# What building and running need; the test command installs what the tests add.
scripts/install-deps.sh run >&2
# The optimised preset in a build tree of its own, configured without the tests, and only what the run
# needs built: the stand-in and the program.
build=build/demo
cmake --preset release -B "$build" -DDEMO_BUILD_TESTS=OFF >&2
cmake --build "$build" --target "${targets[@]}" >&2
[ "$program" != --build-only ] || exit 0
exec "$build/bin/$program" "$@"
