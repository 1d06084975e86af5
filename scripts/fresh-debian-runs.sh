#!/usr/bin/env bash
# Runs a command of the README in several fresh minimal Debian 12 machines at once, each on processors
# of its own (scripts/fresh-debian-check.sh: a debootstrap chroot with a network of its own), and then
# gives each run's closing lines: the packages it installed, the test command's table and its failed
# tests, its exit status and time. Needs what scripts/fresh-debian-check.sh needs.
#   scripts/fresh-debian-runs.sh [OPTIONS] [COMMAND]
#     COMMAND             a bash command run in each machine's clone (default: the test command,
#                         scripts/test-all.sh)
#     --machines LISTS    one machine per processor list, all started together (default: "0,1 2,3 4,5",
#                         three machines of two processors each)
#     --busy LIST         keeps these processors busy meanwhile, one spinning process each, so that the
#                         machines run while the rest of this one is busy (e.g. 6,7)
#     --logs DIR          where each machine's whole output goes, machine-CPUS.log (default: a new
#                         folder in /var/tmp)
#     --user              runs COMMAND as an ordinary user without root and without sudo
# The exit status is 0 when every run's was. Example, five runs of the test command in a row on
# three pairs of processors while the other two are busy:
#   for i in 1 2 3 4 5; do scripts/fresh-debian-runs.sh --busy 6,7; done
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

machines="0,1 2,3 4,5"
busy=
logs=
check_options=()
while (($#)); do
  case "$1" in
    --machines) machines="$2"; shift 2 ;;
    --busy) busy="$2"; shift 2 ;;
    --logs) logs="$2"; shift 2 ;;
    --user) check_options+=(--user); shift ;;
    -h | --help) sed -n '2,/^set /{/^set /d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) echo "$0: unknown option '$1' (--help lists them)" >&2; exit 2 ;;
    *) break ;;
  esac
done
command="${*:-scripts/test-all.sh}"
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root, as scripts/fresh-debian-check.sh does" >&2; exit 1; }
read -r -a lists <<<"$machines"
((${#lists[@]})) || { echo "$0: --machines names no processors" >&2; exit 2; }
if [ -z "$logs" ]; then
  logs="$(mktemp -d /var/tmp/fresh-debian-runs.XXXXXX)"
else
  mkdir -p "$logs"
fi

# The spinning processes and the machines' checks end with this script, each by its own id.
spinners=()
checks=()
stop_all() {
  local pid
  for pid in "${spinners[@]}" "${checks[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${checks[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
IFS=, read -r -a busy_cpus <<<"$busy"
for cpu in "${busy_cpus[@]}"; do
  taskset -c "$cpu" sh -c 'while :; do :; done' &
  spinners+=($!)
done

echo "== $command, in ${#lists[@]} fresh machines at once on processors ${lists[*]}${busy:+ while $busy are busy};" \
  "their whole output in $logs"
start=$SECONDS
for cpus in "${lists[@]}"; do
  "$here/fresh-debian-check.sh" "${check_options[@]}" --cpus "$cpus" "$command" >"$logs/machine-$cpus.log" 2>&1 &
  checks+=($!)
done
statuses=()
for pid in "${checks[@]}"; do
  status=0
  wait "$pid" || status=$?
  statuses+=("$status")
done
checks=()
echo "== all ended after $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"

# Each run's closing lines: what its package steps said they installed, its table from "== summary"
# on (the test command's), and the check's last line (its exit status and time).
any_failed=0
for i in "${!lists[@]}"; do
  log="$logs/machine-${lists[i]}.log"
  echo
  echo "== machine on processors ${lists[i]} (exit status ${statuses[i]}; $log)"
  grep -E '^  ([0-9]+|the) packages installed in ' "$log" || true
  if grep -q '^== summary$' "$log"; then
    sed -n '/^== summary$/,$p' "$log"
  else
    tail -n 1 "$log"
  fi
  ((statuses[i] == 0)) || any_failed=1
done
exit "$any_failed"
