#!/usr/bin/env bash
# Installs what the fuzz preset needs besides scripts/install-deps.sh: clang and its libFuzzer runtime.
set -euo pipefail

packages=(clang libclang-rt-14-dev)

"$(dirname "$0")/install-packages.sh" "${packages[@]}"
