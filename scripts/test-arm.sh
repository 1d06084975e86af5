#!/usr/bin/env bash
# Installs what is missing (the cross compiler, qemu-user and the target's libraries), builds an ARM
# preset's stand-in, programs and test tools, and runs each program's tests under qemu-user. Then builds
# the programs once more against that build's installed libkestrum.so, as they are built against a
# device's platform library. (The unit tests, benchmarks and fuzz replays are not run under emulation:
# their wait bounds are fixed in-process figures, not made for emulation. Left out of this build, they
# keep two-thirds of its compiling off a small machine; `cmake --build --preset PRESET` builds them and
# `ctest --test-dir build/PRESET` runs them all by hand.)
#   scripts/test-arm.sh armhf      32-bit ARM (the default)
#   scripts/test-arm.sh aarch64    64-bit ARM (arm64, Debian's word for it, is taken too)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-armhf}"

case "$preset" in
  armhf) qemu="qemu-arm-static" ;;
  aarch64 | arm64) preset=aarch64 qemu=qemu-aarch64-static ;;
  *) echo "$0: unknown preset '$preset' (armhf or aarch64)" >&2; exit 2 ;;
esac

scripts/install-deps.sh
scripts/install-cross-deps.sh "$preset"
cmake --preset "$preset"
# What the program tests run: the stand-in, every program, the test shim and the tests' tools.
programs=(apps/*/CMakeLists.txt)
programs=("${programs[@]#apps/}")
cmake --build --preset "$preset" --target kestrum "${programs[@]%/CMakeLists.txt}" program_test_shim \
  late_x_messages test_pattern_frame x_close_window x_paint_screen
# CTEST_JUNIT (set by scripts/test-all.sh) names a file for ctest's JUnit report.
ctest --preset "$preset" -j "$(nproc)" ${CTEST_JUNIT:+--output-junit "$CTEST_JUNIT"}

stage="build/$preset-stage"
device="build/$preset-device"
rm -rf "$stage"
cmake --install "build/$preset" --prefix "$stage"
cmake --preset "$preset" -B "$device" -DKESTRUM_PLATFORM_DIR="$PWD/$stage"
cmake --build "$device"
# One short run of a program so built, on the staged library: it ends by itself after 10 frames.
KESTRUM_FPS=200 "$qemu" "$device/bin/cam_encode_resize" -c 10 >"$device/run.log"
grep 'test running exit:0' "$device/run.log"
