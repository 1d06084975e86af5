#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test-all.sh          the run command's build (scripts/run-demo.sh --build-only: the
#                                optimised build of every program, whose optimiser warns of other
#                                things), then the debug build's tests, then the same tests under
#                                ASan+UBSan and under TSan, then the 32-bit and 64-bit ARM builds'
#                                program tests under qemu-user
#   scripts/test-all.sh PRESET...  these only (demo, dev, release, asan, tsan, armhf, aarch64)
# Every preset runs even when an earlier one failed; a table at the end gives each preset's passed,
# failed and skipped tests and its minutes, then names each failed test and the folder it kept (its
# programs' whole output beside their traces); the exit status is 1 when any preset failed.
set -euo pipefail
cd "$(dirname "$0")/.."

(($#)) || set -- demo dev asan tsan armhf aarch64
presets=()
for preset in "$@"; do
  case "$preset" in
    demo | dev | release | asan | tsan | armhf | aarch64) presets+=("$preset") ;;
    arm64) presets+=(aarch64) ;; # Debian's word for it
    *) echo "$0: unknown preset '$preset' (demo, dev, release, asan, tsan, armhf or aarch64)" >&2; exit 2 ;;
  esac
done

# ctest's JUnit report of the preset's run, read for the table.
junit_of() { echo "$PWD/build/$1/ctest-junit.xml"; }

run_preset() {
  local preset="$1"
  if [ "$preset" = demo ]; then
    scripts/run-demo.sh --build-only
    return
  fi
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

# The failed tests of the preset's JUnit report, one a line, each with what it kept: a program test's
# failed pytest cases and their working folders (the failures.txt that tests/programs/conftest.py
# writes into the test's folder), or else the test's folder itself; any other test's output is in
# ctest's log. Paths from the repository's top folder.
failed_tests() {
  local preset="$1" junit name folder case places
  junit="$(junit_of "$preset")"
  [ -f "$junit" ] || return 0
  grep -o '<testcase [^>]*status="fail"' "$junit" | sed 's/.* name="\([^"]*\)".*/\1/' | while read -r name; do
    folder="build/$preset/tests/pytest-${name#programs.}"
    if [[ "$name" != programs.* ]]; then
      printf '%-8s %s  (its output: build/%s/Testing/Temporary/LastTest.log)\n' "$preset" "$name" "$preset"
    elif [ -f "$folder/failures.txt" ]; then
      printf '%-8s %s\n' "$preset" "$name"
      sort -u "$folder/failures.txt" | while IFS=$'\t' read -r case places; do
        printf '           %s\n             kept: %s\n' "$case" "${places//$PWD\//}"
      done
    else
      printf '%-8s %s  (no failed case reported, ended by its time-out or before its tests; kept: %s)\n' \
        "$preset" "$name" "$folder"
    fi
  done
}

rows=()
failures=()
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
  if [ "$preset" = demo ]; then
    result="built"
    ((status == 0)) || result="FAILED: the run command's build (status $status, see above)"
  elif ((status == 0)); then
    result=passed
  elif [ "$tests" = - ]; then
    result="FAILED with no test report: a step before the tests, or ctest itself (status $status, see above)"
  elif [ "$failed" != - ] && ((failed > 0)); then
    result="FAILED"
  else
    result="FAILED after its tests (status $status, see above)"
  fi
  ((status == 0)) || any_failed=1
  rows+=("$(printf '%-8s %7s %7s %8s %8s  %s' "$preset" "$passed" "$failed" "$skipped" "$minutes" "$result")")
  while IFS= read -r line; do failures+=("$line"); done < <(failed_tests "$preset")
done

echo
echo "== summary"
printf '%-8s %7s %7s %8s %8s  %s\n' preset passed failed skipped minutes result
printf '%s\n' "${rows[@]}"
if ((${#failures[@]})); then
  echo
  echo "== failed tests, and the folders they kept"
  printf '%s\n' "${failures[@]}"
fi
exit "$any_failed"
