#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed yet (apt-get, through
# sudo when not root); says which, or nothing when none is missing. A package lock that another apt
# or dpkg holds is waited for. Without root and without sudo nothing is installed: the last line
# gives the command to run as root, and the exit status is 1.
#   scripts/install-packages.sh [--add-architecture ARCH] PACKAGE...
# --add-architecture adds a foreign architecture to dpkg first (for PACKAGE:ARCH), unless it is there.
set -euo pipefail

add_architecture=
if [ "${1:-}" = --add-architecture ]; then
  add_architecture="${2:?$0: --add-architecture needs an architecture}"
  shift 2
  if [ "$(dpkg --print-architecture)" = "$add_architecture" ] ||
    dpkg --print-foreign-architectures | grep -qx "$add_architecture"; then
    add_architecture=
  fi
fi

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || [ -n "$add_architecture" ] || exit 0

# The commands as root would run them; apt-get update first, since a fresh system (or a newly added
# architecture) has no package lists.
commands=()
[ -z "$add_architecture" ] || commands+=("dpkg --add-architecture $add_architecture")
commands+=("apt-get update")
((${#missing[@]} == 0)) || commands+=("apt-get install -y --no-install-recommends ${missing[*]}")

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    joined="$(printf ' && %s' "${commands[@]}")"
    echo "${0##*/}: not root and no sudo here; run this as root, then run your command again:  ${joined:4}" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi

# Runs one package command as root. While another apt or dpkg holds the package lock (an automatic
# update, another terminal), it waits and tries again every few seconds, saying so once.
run_waiting_for_lock() {
  local errors status said=0
  errors="$(mktemp)"
  while :; do
    status=0
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive "$@" 2>"$errors" || status=$?
    if ((status == 0)) || ! grep -qiE 'could not get lock|unable to lock|lock was locked by another process' "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    if ((!said)); then
      echo "waiting for the package lock, which another package manager holds ($(grep -im1 lock "$errors" | sed 's/^E: //; s/^dpkg: error: //'))"
      said=1
    fi
    sleep 5
  done
}

[ -z "$add_architecture" ] || echo "adding the $add_architecture architecture"
((${#missing[@]} == 0)) || echo "installing: ${missing[*]}"
[ -z "$add_architecture" ] || run_waiting_for_lock dpkg --add-architecture "$add_architecture"
run_waiting_for_lock apt-get update -qq
((${#missing[@]} == 0)) || run_waiting_for_lock apt-get install -y -qq --no-install-recommends "${missing[@]}"
