#!/usr/bin/env bash
# Fuzzes the option parsing of every program for the given seconds each (default 120), then merges
# what was found into the kept corpus tests/fuzz/corpus/<program>/ (seed_* files are written by
# hand and always kept). An input that breaks a harness
# is left in build/fuzz/artifacts/<program>/: once mended, move it to tests/fuzz/crashes/<program>/,
# where the fuzz.<program> test replays it in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-120}"

scripts/install-fuzz-deps.sh
cmake --preset fuzz
cmake --build --preset fuzz

for harness in build/fuzz/bin/fuzz_*; do
  program="${harness##*/fuzz_}"
  corpus="tests/fuzz/corpus/$program"
  work="build/fuzz/corpus/$program"
  artifacts="build/fuzz/artifacts/$program/"
  mkdir -p "$corpus" "$work" "$artifacts"
  echo "== $program: $seconds s"
  "$harness" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$work" "$corpus"
  # Keep the corpus small: the hand-written seeds, then only inputs that reach a new edge.
  rm -rf "$work.merged" && mkdir -p "$work.merged"
  cp "$corpus"/seed_* "$work.merged"/
  "$harness" -merge=1 -use_counters=0 "$work.merged" "$corpus" "$work" 2>/dev/null
  rm -rf "$corpus" && mv "$work.merged" "$corpus"
done
