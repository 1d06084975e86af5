#!/usr/bin/env bash
# The whole allocation sweep: every allocation that a program or the stand-in makes in a short run of
# each program (and of each codec), failed in turn: alone, and with every allocation after it (the
# ordinary test run keeps a seeded sample of it). A plain build only: the shim calls glibc's own
# allocator, which a sanitizer's allocator does not mix with.
#   scripts/alloc-sweep.sh [dev|release] [--only CONFIGURATION] [--sample N] [--seed N] [--jobs N]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=dev
if [[ "${1:-}" == dev || "${1:-}" == release ]]; then
  preset="$1"
  shift
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target cam_encode_resize cam_scale_encode cam_wrap_encode cam_display \
  cam_motion_detect alloc_fail_shim
# Debian's own Python, which has pytest (the sweep shares the program tests' helpers), before any other.
python=$(command -v /usr/bin/python3 || command -v python3)
cd tests/programs
DEMO_BIN_DIR="$PWD/../../build/$preset/bin" PYTHONDONTWRITEBYTECODE=1 exec "$python" alloc_sweep.py "$@"
