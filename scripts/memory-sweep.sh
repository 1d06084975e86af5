#!/usr/bin/env bash
# The whole address-space sweep: every program and codec under every limit from the loader's floor
# up to 1 GiB, each limit twice (the ordinary test run keeps a sample of it). A plain build only:
# the sanitizers reserve more address space than any limit leaves.
#   scripts/memory-sweep.sh [dev|release]    (default dev; about 6 minutes on an 8-core machine)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
case "$preset" in
  dev | release) ;;
  *) echo "usage: $0 [dev|release]" >&2; exit 2 ;;
esac

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target cam_encode_resize cam_scale_encode cam_wrap_encode cam_display \
  cam_motion_detect
# Debian's own Python, which has pytest, before any other on the PATH.
python=$(command -v /usr/bin/python3 || command -v python3)
cd tests/programs
DEMO_MEMORY_SWEEP=full DEMO_BIN_DIR="$PWD/../../build/$preset/bin" PYTHONDONTWRITEBYTECODE=1 \
  exec "$python" -m pytest -q -p no:cacheprovider --basetemp="$PWD/../../build/$preset/tests/pytest-memory-sweep" \
  -k RLIMIT_AS test_os_faults.py
