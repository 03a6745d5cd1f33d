#!/usr/bin/env bash
# Whole-process figures of the history at 10,000, 100,000 and 1,000,000 generated entries:
# `--stats` beside CPython's plain reading of the same statistics (bench/history_stats.py),
# `--history 10`, and `--version` beside `tail -n 1` of a one-line file. Prints the median
# wall time of RUNS runs, the median peak RSS and the ratios. The histories are generated
# into a temporary folder that is removed at the end (the 1M file is about 600 MB).
# Usage: bench/history_scale.sh [ENGINE_BINARY] (default: build-rel/sidecar/quillory)
# Environment: SIZES="10000 100000 1000000", RUNS=5.
set -euo pipefail
cd "$(dirname "$0")/.."
engine=${1:-build-rel/sidecar/quillory}
sizes=${SIZES:-"10000 100000 1000000"}
runs=${RUNS:-5}
tmp=$(mktemp -d -t quillory-history-scale-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
offline=$'[asr]\nmodel_mirror_url = ""\n[llm]\nllm_mirror_url = ""\n[studio]\ndiar_mirror_url = ""\nytdlp_mirror_url = ""\n'
offline+=$'[update]\nmanifest_url = ""\n[runtime]\nmanifest_url = ""\n[feedback]\nreport_url = ""\n[eval]\nreport_url = ""\n'
offline+=$'[contribute]\nreport_url = ""\n[analytics]\nreport_url = ""\n'

# Median wall milliseconds and peak RSS (MiB) of a command over $runs runs: "ms rss".
measure() {
  local walls=() rsss=() t0 t1
  for ((r = 0; r < runs; r++)); do
    t0=$(date +%s%N)
    /usr/bin/time -f %M -o "$tmp/rss" "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    walls+=($(((t1 - t0) / 1000)))
    rsss+=($(cat "$tmp/rss"))
  done
  local wall rss
  wall=$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "$((runs / 2 + 1))p")
  rss=$(printf '%s\n' "${rsss[@]}" | sort -n | sed -n "$((runs / 2 + 1))p")
  awk -v w="$wall" -v r="$rss" 'BEGIN { printf "%.1f %.1f\n", w / 1000, r / 1024 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
printf '%-10s %-16s %10s %10s %12s %8s\n' entries request ms rss_mib peer_ms ratio
echo '{"raw_text": "одна строка"}' >"$tmp/one.jsonl"
read -r v_ms v_rss < <(measure "$engine" --version)
read -r t_ms _ < <(measure tail -n 1 "$tmp/one.jsonl")
printf '%-10s %-16s %10s %10s %12s %8s\n' - --version "$v_ms" "$v_rss" "$t_ms" "$(ratio "$v_ms" "$t_ms")"
for n in $sizes; do
  file="$tmp/history-$n.jsonl"
  python3 bench/gen_history.py "$n" "$file"
  # Every address on the maker's server emptied (bench/offline_config.hpp), as for every
  # engine a benchmark starts.
  printf '[storage]\nhistory_path = "%s"\n%s' "$file" "$offline" >"$tmp/config.toml"
  read -r s_ms s_rss < <(measure "$engine" --config "$tmp/config.toml" --stats)
  read -r p_ms _ < <(measure python3 bench/history_stats.py "$file")
  printf '%-10s %-16s %10s %10s %12s %8s\n' "$n" --stats "$s_ms" "$s_rss" "$p_ms" "$(ratio "$s_ms" "$p_ms")"
  read -r h_ms h_rss < <(measure "$engine" --config "$tmp/config.toml" --history 10)
  printf '%-10s %-16s %10s %10s %12s %8s\n' "$n" "--history 10" "$h_ms" "$h_rss" - -
  rm -f "$file"
done
