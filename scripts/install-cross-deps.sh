#!/usr/bin/env bash
# Installs what a build for an ARM target needs, and only what is missing: Debian's cross compiler,
# qemu-user to run the programs, and the target architecture's libraries (Debian multiarch).
# qemu-user is the statically linked one: a dynamically linked emulator would itself take the
# target's LD_PRELOAD and LD_LIBRARY_PATH meant for the program it runs.
#   scripts/install-cross-deps.sh armhf      32-bit ARM (the default)
#   scripts/install-cross-deps.sh aarch64    64-bit ARM (Debian calls it arm64; that word is taken too)
set -euo pipefail

case "${1:-armhf}" in
  armhf) arch=armhf cross_compiler=g++-arm-linux-gnueabihf ;;
  aarch64 | arm64) arch=arm64 cross_compiler=g++-aarch64-linux-gnu ;;
  *) echo "$0: unknown architecture '$1' (armhf or aarch64)" >&2; exit 2 ;;
esac

# Host tools first, then the libraries the stand-in and the tests link (platform/, tests/), for the
# target: a library added to scripts/install-deps.sh for the build belongs here too.
packages=(
  "$cross_compiler" qemu-user-static pkg-config cmake ninja-build python3 python3-pytest
  libc6-dev:"$arch" libstdc++-12-dev:"$arch"
  libavcodec-dev:"$arch" libavdevice-dev:"$arch" libavformat-dev:"$arch" libavutil-dev:"$arch" libswscale-dev:"$arch"
  libyuv-dev:"$arch" libsdl2-dev:"$arch" libx11-dev:"$arch"
  libgtest-dev:"$arch" libgmock-dev:"$arch"
)

"$(dirname "$0")/install-packages.sh" --add-architecture "$arch" "${packages[@]}"
