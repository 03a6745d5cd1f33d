#!/usr/bin/env bash
# Runs a GoogleTest program with a name filter and fails unless the filter chose at least one
# test and every chosen test ran and passed: on its own, a program whose filter matches nothing
# or whose only test skips ends with 0.
# Usage: tests/gtest_filtered.sh FILTER COMMAND [ARG...]; the command (the program, or a
# wrapper such as xvfb-run followed by the program) gets --gtest_filter=FILTER appended.
set -uo pipefail
filter=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" --gtest_filter="$filter" --gtest_color=no | tee "$out"
rc=${PIPESTATUS[0]}
((rc == 0)) || exit "$rc"
ran=$(sed -n 's/^\[==========\] \([0-9][0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$out" | tail -1)
if [[ -z "$ran" || "$ran" == 0 ]]; then
  echo "FAIL: the filter '$filter' ran no test" >&2
  exit 1
fi
if grep -q '^\[  SKIPPED \]' "$out"; then
  echo "FAIL: a test chosen by '$filter' skipped instead of running" >&2
  exit 1
fi
