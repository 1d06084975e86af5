#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test-all.sh          the debug build, then the same tests under ASan+UBSan and under
#                                TSan, then the 32-bit and 64-bit ARM builds' program tests under
#                                qemu-user
#   scripts/test-all.sh PRESET...  these presets only (dev, release, asan, tsan, armhf, aarch64)
# Every preset runs even when an earlier one failed; a table at the end gives each preset's passed,
# failed and skipped tests and its minutes, and the exit status is 1 when any preset failed.
set -euo pipefail
cd "$(dirname "$0")/.."

(($#)) || set -- dev asan tsan armhf aarch64
presets=()
for preset in "$@"; do
  case "$preset" in
    dev | release | asan | tsan | armhf | aarch64) presets+=("$preset") ;;
    arm64) presets+=(aarch64) ;; # Debian's word for it
    *) echo "$0: unknown preset '$preset' (dev, release, asan, tsan, armhf or aarch64)" >&2; exit 2 ;;
  esac
done

# ctest's JUnit report of the preset's run, read for the table.
junit_of() { echo "$PWD/build/$1/ctest-junit.xml"; }

run_preset() {
  local preset="$1"
  if [[ "$preset" == armhf || "$preset" == aarch64 ]]; then
    CTEST_JUNIT="$(junit_of "$preset")" scripts/test-arm.sh "$preset"
    return
  fi
  scripts/install-deps.sh
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" --output-junit "$(junit_of "$preset")"
}

# The JUnit report's counts of tests, failures and skipped tests ("- - -" without a report). The
# attributes of its <testsuite> element stand one to a line.
suite_counts() {
  local junit="$1" attributes attribute
  [ -f "$junit" ] || { echo "- - -"; return; }
  attributes="$(tr '\n\t' '  ' <"$junit" | sed -n 's/.*<testsuite \([^>]*\)>.*/\1/p')"
  for attribute in tests failures skipped; do
    if [[ "$attributes" =~ (^|[[:space:]])$attribute=\"([0-9]+)\" ]]; then
      printf '%s ' "${BASH_REMATCH[2]}"
    else
      printf -- '- '
    fi
  done
}

rows=()
any_failed=0
for preset in "${presets[@]}"; do
  echo "== tests of the $preset build"
  junit="$(junit_of "$preset")"
  rm -f "$junit"
  start=$SECONDS
  # A subshell, so that the first failing step ends this preset only. Not tested with || or if,
  # which would switch set -e off inside it.
  set +e
  (
    set -e
    run_preset "$preset"
  )
  status=$?
  set -e
  minutes=$(awk -v s=$((SECONDS - start)) 'BEGIN { printf "%.1f", s / 60 }')
  read -r tests failed skipped <<<"$(suite_counts "$junit")"
  passed=-
  [ "$tests" = - ] || [ "$failed" = - ] || [ "$skipped" = - ] || passed=$((tests - failed - skipped))
  if ((status == 0)); then
    result=passed
  elif [ "$tests" = - ]; then
    result="FAILED before its tests ran (status $status, see above)"
  elif [ "$failed" != - ] && ((failed > 0)); then
    result="FAILED"
  else
    result="FAILED after its tests (status $status, see above)"
  fi
  ((status == 0)) || any_failed=1
  rows+=("$(printf '%-8s %7s %7s %8s %8s  %s' "$preset" "$passed" "$failed" "$skipped" "$minutes" "$result")")
done

echo
echo "== summary"
printf '%-8s %7s %7s %8s %8s  %s\n' preset passed failed skipped minutes result
printf '%s\n' "${rows[@]}"
exit "$any_failed"
