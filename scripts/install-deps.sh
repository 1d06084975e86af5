#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and only what is missing.
#   scripts/install-deps.sh         # build and tests
#   scripts/install-deps.sh bench   # also what bench/run compares with
# (A library the build links is also needed for the ARM builds: scripts/install-cross-deps.sh.)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libavcodec-dev libavdevice-dev libavformat-dev libavutil-dev libswscale-dev libyuv-dev
  libsdl2-dev libx11-dev
  ffmpeg xvfb x11-apps x11-utils imagemagick iproute2 graphviz
  python3 python3-pytest python3-matplotlib python3-pil
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-rtsp
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  valgrind clang-format
  nodejs
)
# npm comes with Debian's nodejs as a package of its own; a node from elsewhere that brings its own
# npm (and conflicts with Debian's) is left as it is.
command -v npm >/dev/null || packages+=(npm)
if [ "${1:-}" = bench ]; then
  packages+=(gstreamer1.0-tools)
fi

"$(dirname "$0")/install-packages.sh" "${packages[@]}"
# The trace engine that the timeline's test reads with, from npm's registry at the locked versions.
"$(dirname "$0")/install-trace-engine.sh"
