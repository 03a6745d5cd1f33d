#!/usr/bin/env bash
# The whole program's memory at rest (PSS of the shell, the engine and the WebKit processes)
# with the main window open, as it ships (one web process for the windows) and with a web
# process per window, both in the same run on one virtual display, one after the other: PSS
# splits each shared page between the processes that map it, so the other mode's WebKit
# processes running beside it took a share of this one's library pages (the shipped mode read
# about 100 MiB under its figure alone). Then the floor, the smallest WebKitGTK program (one
# window, one view, one line of HTML) in the shell's drawing environment: ours/floor tells how
# much above WebKitGTK's own processes the program takes.
#   bench/shell/memory.sh [BUILD_DIR] [SETTLE_SECONDS]   (default build-release, 300 s)
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build-release}/bench/bench_shell_memory
floor=${1:-build-release}/bench/bench_shell_memory_floor
settle=${2:-300}
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# Each mode its own runtime folder: the shell lets one instance run per folder.
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  for mode in shared separate floor; do
    mkdir -m 700 "$1/$mode"
    if [ "$mode" = floor ]; then command=("$4" "$3"); else command=("$2" "$mode" "$3"); fi
    XDG_RUNTIME_DIR=$1/$mode HOME=$1/$mode XDG_CACHE_HOME=$1/$mode/cache "${command[@]}" > "$1/$mode.txt" 2>&1
    sleep 3  # WebKit'"'"'s helpers and the engine end a moment after the shell
  done
' bench "$run_dir" "$program" "$settle" "$floor"
cat "$run_dir/shared.txt" "$run_dir/separate.txt" | grep '^\(shared\|separate\):'
shared=$(sed -n 's/^shared: total \([0-9.]*\) MiB.*/\1/p' "$run_dir/shared.txt")
separate=$(sed -n 's/^separate: total \([0-9.]*\) MiB.*/\1/p' "$run_dir/separate.txt")
awk -v s="$shared" -v p="$separate" 'BEGIN { printf "one web process: %.1f MiB, a process per window: %.1f MiB (%.2f×), goal 200 MiB: %s\n", s, p, s / p, s <= 200 ? "met" : "missed" }'
grep '^floor:' "$run_dir/floor.txt"
floor_total=$(sed -n 's/^floor: total \([0-9.]*\) MiB.*/\1/p' "$run_dir/floor.txt")
# The engine has no part in the floor: ours without it is the shell beside WebKitGTK alone.
engine=$(sed -n 's/^shared:   quillory  *pid  *[0-9]*  *\([0-9.]*\) MiB/\1/p' "$run_dir/shared.txt")
awk -v s="$shared" -v f="$floor_total" -v e="${engine:-0}" 'BEGIN { printf "ours (one web process): %.1f MiB, floor (WebKitGTK alone): %.1f MiB, ours/floor %.2f×; without the engine (%.1f MiB) %.2f×\n", s, f, s / f, e, (s - e) / f }'
# The floor means little unless its web process draws as the shell's does.
shared_env=$(sed -n 's/^shared env: //p' "$run_dir/shared.txt" | head -1)
floor_env=$(sed -n 's/^floor env: //p' "$run_dir/floor.txt" | head -1)
if [ "$shared_env" = "$floor_env" ]; then
  echo "web process environment, both: $shared_env"
else
  echo "web process environment differs: shared: $shared_env; floor: $floor_env"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
