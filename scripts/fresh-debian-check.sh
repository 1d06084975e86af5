#!/usr/bin/env bash
# Runs a command of the README in a fresh minimal Debian 12 (a debootstrap chroot), on a clone of
# this repository's committed HEAD: what a new user meets, with nothing installed but the base system.
# Needs root, and debootstrap the first time (to make the base tarball). The copy's /proc, /sys, /dev
# and /dev/pts are the host's, mounted for the run and unmounted after it.
#   scripts/fresh-debian-check.sh [OPTIONS] [COMMAND]
#     COMMAND            a bash command run in the clone's top folder (default: the quick start,
#                        scripts/run-demo.sh cam_encode_resize -c 299); its time is given at the end
#     --base TAR         the pristine base system, made by debootstrap when missing
#                        (default: /var/tmp/debian12-base.tar)
#     --root DIR         where the fresh copy goes; it must not exist (default: a new folder in /var/tmp)
#     --keep             keeps the copy (and its build trees) afterwards; without it the copy is removed
#     --user             runs COMMAND as an ordinary user without root and without sudo
#     --cpus LIST        runs COMMAND on these processors only (taskset -c LIST, e.g. 0,1)
# Examples:
#   scripts/fresh-debian-check.sh                                      the quick start, timed
#   scripts/fresh-debian-check.sh 'scripts/test-all.sh'                the test command
#   scripts/fresh-debian-check.sh --cpus 0,1 'scripts/test-all.sh'     the same on two processors
#   scripts/fresh-debian-check.sh --user 'scripts/install-deps.sh'     the path without root
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

base=/var/tmp/debian12-base.tar
root=
keep=0
user=0
cpus=
while (($#)); do
  case "$1" in
    --base) base="$2"; shift 2 ;;
    --root) root="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --user) user=1; shift ;;
    --cpus) cpus="$2"; shift 2 ;;
    -h | --help) sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) echo "$0: unknown option '$1' (--help lists them)" >&2; exit 2 ;;
    *) break ;;
  esac
done
command="${*:-scripts/run-demo.sh cam_encode_resize -c 299}"
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (chroot, mount)" >&2; exit 1; }
git -C "$repo" diff --quiet HEAD || echo "note: uncommitted changes are not in the copy, only HEAD" >&2

# The base: Debian's minimal system (apt and what it needs), fetched from the mirror this machine's
# own apt uses and given this machine's package sources, so that updates come as they do here.
if [ ! -f "$base" ]; then
  command -v debootstrap >/dev/null || { echo "$0: debootstrap is needed: apt-get install debootstrap" >&2; exit 1; }
  mirror="$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
    grep -v -- '-security/$' | head -n 1)"
  [ -n "$mirror" ] || { echo "$0: no Debian mirror in this machine's package sources (apt-get update first)" >&2; exit 1; }
  staging="$(mktemp -d /var/tmp/debian12-base.XXXXXX)"
  debootstrap --variant=minbase bookworm "$staging" "$mirror"
  rm -f "$staging/etc/apt/sources.list"
  cp -a /etc/apt/sources.list.d/*.sources "$staging/etc/apt/sources.list.d/" 2>/dev/null ||
    cp -a /etc/apt/sources.list "$staging/etc/apt/sources.list"
  tar -C "$staging" --numeric-owner -cpf "$base" .
  rm -rf "$staging"
fi

if [ -z "$root" ]; then
  root="$(mktemp -d /var/tmp/fresh-debian.XXXXXX)"
else
  mkdir "$root"
fi
mounts=()
# Whatever still runs in the copy (the command, when this script is interrupted) ends first: it
# would go on working in a tree that is being removed.
stop_processes_inside() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  return 0
}
cleanup() {
  local i
  stop_processes_inside
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" || true; done
  if ((keep)); then echo "the copy stays at $root" >&2; else rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT
tar -C "$root" -xpf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service starts inside a chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
for m in proc sys dev dev/pts; do
  mkdir -p "$root/$m"
  case "$m" in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    *) mount --bind "/$m" "$root/$m" ;;
  esac
  mounts+=("$root/$m")
done

home=/root
if ((user)); then
  chroot "$root" useradd --create-home --shell /bin/bash dev
  home=/home/dev
fi
clone="$home/camera-demos"
git clone -q --no-hardlinks "$repo" "$root$clone"
git -C "$root$clone" checkout -q "$(git -C "$repo" rev-parse HEAD)"
((!user)) || chroot "$root" chown -R dev:dev "$clone"

run_as=()
((!user)) || run_as=(runuser -u dev --)
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
who=root
((!user)) || who="an ordinary user (dev), no sudo"
echo "== in a fresh Debian 12 at $root, as $who${cpus:+, on processors $cpus}: $command"
start=$SECONDS
status=0
chroot "$root" "${pin[@]}" "${run_as[@]}" env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
  LANG=C.UTF-8 TERM="${TERM:-dumb}" bash -c "cd '$clone' && $command" || status=$?
seconds=$((SECONDS - start))
echo "== exit status $status after $((seconds / 60)) min $((seconds % 60)) s: $command"
exit "$status"
