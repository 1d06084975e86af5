#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed yet (apt-get, through
# sudo when not root); says which, or nothing when none is missing. A line per step: what it does,
# then what it did. apt-get's and dpkg's own output goes into a log, shown in full when a step fails.
# A package lock that another apt or dpkg holds is waited for. Without root and without sudo nothing
# is installed: the last line gives the command to run as root, and the exit status is 1.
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

log="$(mktemp)"
trap 'rm -f "$log"' EXIT

# Runs one package command as root, its output into the log. While another apt or dpkg holds the
# package lock (an automatic update, another terminal), it waits and tries again every few seconds,
# saying so once. A failure shows the command's whole output.
run_waiting_for_lock() {
  local status said=0
  while :; do
    status=0
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive "$@" >"$log" 2>&1 || status=$?
    if ((status == 0)); then
      # apt's warnings stay visible; the rest of a successful step is its summary line.
      grep '^W: ' "$log" >&2 || true
      return 0
    fi
    if ! grep -qiE 'could not get lock|unable to lock|lock was locked by another process' "$log"; then
      echo "${0##*/}: '$*' failed with status $status; its output:" >&2
      cat "$log" >&2
      return "$status"
    fi
    if ((!said)); then
      echo "waiting for the package lock, which another package manager holds ($(grep -im1 lock "$log" | sed 's/^E: //; s/^dpkg: error: //'))"
      said=1
    fi
    sleep 5
  done
}

# "3 min 5 s" since the second given.
took() {
  local seconds=$((SECONDS - $1))
  if ((seconds >= 60)); then echo "$((seconds / 60)) min $((seconds % 60)) s"; else echo "$seconds s"; fi
}

if [ -n "$add_architecture" ]; then
  echo "adding the $add_architecture architecture"
  run_waiting_for_lock dpkg --add-architecture "$add_architecture"
fi
start=$SECONDS
echo "updating the package lists"
run_waiting_for_lock apt-get update
echo "  package lists updated in $(took "$start")"
if ((${#missing[@]})); then
  start=$SECONDS
  echo "installing ${#missing[@]} packages and what they need: ${missing[*]}"
  run_waiting_for_lock apt-get install -y --no-install-recommends "${missing[@]}"
  installed="$(sed -n 's/.* \([0-9][0-9]*\) newly installed.*/\1/p' "$log")"
  echo "  ${installed:-the} packages installed in $(took "$start")"
fi
