#!/usr/bin/env bash
# Installs the Debian packages that a command of the README needs, and only what is missing.
#   scripts/install-deps.sh run     what building and running a program needs (scripts/run-demo.sh)
#   scripts/install-deps.sh         that and what the tests add (scripts/test-all.sh), then the
#                                   timeline test's trace engine from npm
#   scripts/install-deps.sh bench   the tests' set and what bench/run compares with
#   scripts/install-deps.sh fresh   what scripts/fresh-debian-check.sh needs to make a fresh machine
# (A library the build links is also needed for the ARM builds: scripts/install-cross-deps.sh.)
set -euo pipefail
here="$(dirname "$0")"

# The compiler and build tools, and the libraries that the stand-in links: FFmpeg's, libyuv, SDL2
# (whose window a program shows on a display).
run_packages=(
  g++ cmake ninja-build pkg-config
  libavcodec-dev libavdevice-dev libavformat-dev libavutil-dev libswscale-dev libyuv-dev
  libsdl2-dev
)
# What the tests add: GoogleTest, the X tools and server of the window tests, ffmpeg and ffprobe,
# pytest and the pictures' libraries, the RTSP server of the live camera's tests, valgrind,
# clang-format (and git, which lists the files it checks), node for the timeline's trace engine.
test_packages=(
  git
  libgtest-dev libgmock-dev libx11-dev
  ffmpeg xvfb x11-apps x11-utils imagemagick iproute2 graphviz
  python3 python3-pytest python3-matplotlib python3-pil
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-rtsp
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  valgrind clang-format
  nodejs
)

case "${1:-tests}" in
  run)
    "$here/install-packages.sh" "${run_packages[@]}"
    exit
    ;;
  fresh)
    "$here/install-packages.sh" debootstrap slirp4netns iproute2 util-linux
    exit
    ;;
  tests) ;;
  bench) test_packages+=(gstreamer1.0-tools) ;;
  *) echo "$0: unknown set '$1' (run, tests, bench or fresh)" >&2; exit 2 ;;
esac
# npm comes with Debian's nodejs as a package of its own; a node from elsewhere that brings its own
# npm (and conflicts with Debian's) is left as it is.
command -v npm >/dev/null || test_packages+=(npm)

"$here/install-packages.sh" "${run_packages[@]}" "${test_packages[@]}"
# The trace engine that the timeline's test reads with, from npm's registry at the locked versions.
"$here/install-trace-engine.sh"
