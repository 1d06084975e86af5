#!/usr/bin/env bash
# Installs what is missing (the armhf cross compiler, qemu-user and the armhf libraries), builds the
# armhf preset and runs each program's tests under qemu-user. Then builds the programs once more against
# the armhf build's installed libkestrum.so, as they are built against a device's platform library.
# (The unit tests are built too, but not run by the preset: their wait bounds are fixed in-process
# figures, not made for emulation; `ctest --test-dir build/armhf` runs them all by hand.)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/install-cross-deps.sh armhf
cmake --preset armhf
cmake --build --preset armhf
ctest --preset armhf -j "$(nproc)"

stage=build/armhf-stage
rm -rf "$stage"
cmake --install build/armhf --prefix "$stage"
cmake --preset armhf -B build/armhf-device -DKESTRUM_PLATFORM_DIR="$PWD/$stage"
cmake --build build/armhf-device
# One short run of a program so built, on the staged library: it ends by itself after 10 frames.
KESTRUM_FPS=200 qemu-arm-static build/armhf-device/bin/cam_encode_resize -c 10 >build/armhf-device/run.log
grep 'test running exit:0' build/armhf-device/run.log
