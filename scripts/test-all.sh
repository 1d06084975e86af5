#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test-all.sh          the debug build, then the same tests under ASan+UBSan and under
#                                TSan, then the 32-bit and 64-bit ARM builds' program tests under
#                                qemu-user
#   scripts/test-all.sh PRESET   one preset only (dev, release, asan, tsan, armhf, aarch64)
set -euo pipefail
cd "$(dirname "$0")/.."

run_preset() {
  local preset="$1"
  echo "== tests of the $preset build"
  if [[ "$preset" == armhf || "$preset" == aarch64 ]]; then
    scripts/test-arm.sh "$preset"
    return
  fi
  scripts/install-deps.sh
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}

if (($# > 0)); then
  run_preset "$1"
else
  for preset in dev asan tsan armhf aarch64; do
    run_preset "$preset"
  done
fi
