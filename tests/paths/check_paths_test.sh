#!/usr/bin/env bash
# scripts/check-paths passes on the build's sources and finds exactly the planted conversions
# of tests/paths/planted_paths.cpp (the lines marked "// finding").
# Usage: check_paths_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-paths"
"$check" "$1"

planted=tests/paths/planted_paths.cpp
if out=$(cd "$root" && "$check" "$1" "$planted"); then
  echo "check-paths accepted the planted conversions"; exit 1
fi
found=$(grep -oE "^$planted:[0-9]+:" <<<"$out" | cut -d: -f2 | sort -n | tr '\n' ' ')
expected=$(grep -nE '// finding( |$)' "$root/$planted" | cut -d: -f1 | sort -n | tr '\n' ' ')
if [[ "$found" != "$expected" ]]; then
  echo "check-paths found lines $found, planted $expected:"; echo "$out"; exit 1
fi
echo "check-paths: ok"
