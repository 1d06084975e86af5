#!/usr/bin/env bash
# Fails, with the difference, when a C or C++ file of the repository is not as clang-format (the
# .clang-format nearest to it) writes it. Fix with: git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
status=0
while IFS= read -r file; do
  if ! clang-format "$file" | diff -u --label "$file" --label "$file (clang-format)" "$file" -; then
    status=1
  fi
done < <(git ls-files '*.c' '*.cpp' '*.h')
exit $status
