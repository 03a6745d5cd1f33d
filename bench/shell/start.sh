#!/usr/bin/env bash
# Shell start to the first window shown, with the real engine and with a stand-in, on a
# virtual display: each 10 runs (one start per process), the median and the range printed.
#   bench/shell/start.sh [BUILD_DIR]    (default build-release, built with -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build-release}/bench/bench_shell_start
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
chmod 700 "$run_dir"
export XDG_RUNTIME_DIR=$run_dir ASAN_OPTIONS=detect_leaks=0
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  for mode in fake real; do
    times=()
    for _ in $(seq 10); do
      times+=("$("$1" "$mode" | sed -n "s/.*after \([0-9.]*\) ms/\1/p")")
    done
    printf "%s\n" "${times[@]}" | sort -n | awk -v mode="$mode" \
      "{ v[NR] = \$1 } END { printf \"%s engine: median %.1f ms (min %.1f, max %.1f, %d runs)\\n\", mode, (v[5] + v[6]) / 2, v[1], v[NR], NR }"
  done
' bench "$program"
