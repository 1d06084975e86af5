#!/usr/bin/env bash
# Runs a command of the README in a fresh minimal Debian 12 (a debootstrap chroot), on a clone of
# this repository's committed HEAD: what a new user meets, with nothing installed but the base system.
# The copy has a network of its own, as a machine of its own has: its own loopback (the README's live
# examples use fixed ports, which two copies sharing one loopback would fight over, and X servers
# their abstract sockets), with its way out to the package registries through slirp4netns (user-mode
# NAT: this machine's own network stays as it is). Needs root; what else it needs (slirp4netns,
# debootstrap, iproute2) it installs through scripts/install-deps.sh fresh. The copy's /proc, /sys,
# /dev and /dev/pts are the host's, mounted for the run and unmounted after it. Several checks may
# run at once (scripts/fresh-debian-runs.sh runs them so).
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
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (chroot, mount, a network namespace)" >&2; exit 1; }
"$repo/scripts/install-deps.sh" fresh
git -C "$repo" diff --quiet HEAD || echo "note: uncommitted changes are not in the copy, only HEAD" >&2

# The base: Debian's minimal system (apt and what it needs), fetched from the mirror this machine's
# own apt uses and given this machine's package sources, so that updates come as they do here.
# Made once: checks started together wait for the first one's.
exec {base_lock}>>"$base.lock"
flock "$base_lock"
if [ ! -f "$base" ]; then
  mirror="$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 2>/dev/null |
    grep -v -- '-security/$' | head -n 1)"
  [ -n "$mirror" ] || { echo "$0: no Debian mirror in this machine's package sources (apt-get update first)" >&2; exit 1; }
  staging="$(mktemp -d /var/tmp/debian12-base.XXXXXX)"
  debootstrap --variant=minbase bookworm "$staging" "$mirror"
  rm -f "$staging/etc/apt/sources.list"
  cp -a /etc/apt/sources.list.d/*.sources "$staging/etc/apt/sources.list.d/" 2>/dev/null ||
    cp -a /etc/apt/sources.list "$staging/etc/apt/sources.list"
  tar -C "$staging" --numeric-owner -cpf "$base.partial" .
  mv "$base.partial" "$base"
  rm -rf "$staging"
fi
flock --unlock "$base_lock"

if [ -z "$root" ]; then
  root="$(mktemp -d /var/tmp/fresh-debian.XXXXXX)"
else
  mkdir "$root"
fi
mounts=()
netns=
slirp=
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
  [ -z "$slirp" ] || kill "$slirp" 2>/dev/null || true
  [ -z "$netns" ] || ip netns delete "$netns" || true
  if ((keep)); then echo "the copy stays at $root" >&2; else rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT
tar -C "$root" -xpf "$base"
# A system's root folder is open to every user (mktemp's folders, and the base's top, are not).
chmod 755 "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The machine's own network set-up comes along: the certificates it trusts beyond Debian's (a proxy's
# on the way to a package registry), as a new machine on this network would have them.
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  mkdir -p "$root/etc/ssl/certs" "$root/usr/local/share/ca-certificates"
  cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
fi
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

# The copy's network: a namespace with its loopback up and slirp4netns's interface, whose address
# slirp4netns gives once it is ready.
netns="fresh-debian-$$"
ip netns add "$netns"
ip -n "$netns" link set lo up
slirp4netns --configure --mtu=65520 --disable-host-loopback --netns-type=path "/run/netns/$netns" tap0 \
  >/dev/null 2>&1 &
slirp=$!
for ((tries = 0; tries < 100; tries++)); do
  ip -n "$netns" -4 addr show tap0 2>/dev/null | grep -q inet && break
  kill -0 "$slirp" 2>/dev/null || { echo "$0: slirp4netns ended before the network was up" >&2; exit 1; }
  sleep 0.1
done
ip -n "$netns" -4 addr show tap0 | grep -q inet || { echo "$0: the copy's network did not come up" >&2; exit 1; }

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
nsenter --net="/run/netns/$netns" chroot "$root" "${pin[@]}" "${run_as[@]}" \
  env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 TERM="${TERM:-dumb}" \
  ${NODE_EXTRA_CA_CERTS:+NODE_EXTRA_CA_CERTS="$NODE_EXTRA_CA_CERTS"} bash -c "cd '$clone' && $command" || status=$?
seconds=$((SECONDS - start))
echo "== exit status $status after $((seconds / 60)) min $((seconds % 60)) s: $command"
exit "$status"
