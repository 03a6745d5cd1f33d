#!/usr/bin/env bash
# The engine's --transcribe of a 5 s and a 30 s WAV recording beside its peer, a program that
# loads the same generated tiny model and calls whisper_full once (bench_whisper_full_once),
# in one run: A and B in turn, the median wall time of each and the median of the ratios
# pair by pair (goals: 1.1 at 5 s, 1.05 at 30 s), and whether both wrote the same words.
#   bench/transcribe_vs_whisper.sh [BUILD_DIR (Release, default build-rel)] [RUNS (default 15)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-rel}")
runs=${2:-15}
work=$(mktemp -d)
# The engine's written file goes to memory where it can: its two fsyncs (file, folder) cost
# 1 to 270 ms on a shared disk, which is the disk's, not the engine's, and the peer writes none.
outdir=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$outdir"' EXIT
python3 scripts/gen/tiny_models.py "$work/models" >/dev/null
model=$work/models/tiny.ggml/ggml-tiny.bin
espeak-ng -v ru -w "$work/voice.wav" "Проверка распознавания речи: один, два, три, четыре, пять." 2>/dev/null
for s in 5 30; do
  # Speech, looped to the length, as the engine keeps it: 16 kHz mono 16-bit PCM.
  ffmpeg -hide_banner -loglevel error -y -stream_loop -1 -i "$work/voice.wav" -t "$s" -ar 16000 -ac 1 \
    -c:a pcm_s16le -map_metadata -1 -bitexact "$work/speech$s.wav"
done
# The tests' offline configuration (every outside address emptied) with the run's own keys
# added to its sections.
python3 - tests/offline_config.toml "$(dirname "$model")" >"$work/config.toml" <<'PY'
import sys
keys = {"logging": ["to_file = false"], "feedback": ["sounds = false"], "studio": ["diarize = false"],
        "asr": ['backend = "whisper_cpp"', f'model = "{sys.argv[2]}"']}
for line in open(sys.argv[1], encoding="utf-8"):
    print(line, end="")
    name = line.strip()[1:-1] if line.startswith("[") else None
    for key in keys.pop(name, []):
        print(key)
for name, lines in keys.items():
    print(f"[{name}]", *lines, sep="\n")
PY
export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
mkdir -p "$HOME"
python3 - "$build" "$model" "$work" "$runs" "$outdir" <<'PY'
import statistics, subprocess, sys, time, os
build, model, work, runs, outdir = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
load = os.getloadavg()
print(f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, {os.cpu_count()} cores, {runs} runs each")
for s in (5, 30):
    wav = f"{work}/speech{s}.wav"
    out = f"{outdir}/speech{s}.txt"
    a = [f"{build}/sidecar/quillory", "--config", f"{work}/config.toml", "--transcribe", wav, "--format", "txt", "--out", out]
    b = [f"{build}/bench/bench_whisper_full_once", model, wav, "ru"]
    ta, tb = [], []
    for i in range(runs + 1):  # the first pair warms the caches and is not counted
        for cmd, times in ((a, ta), (b, tb)):
            t0 = time.perf_counter()
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            dt = time.perf_counter() - t0
            if r.returncode != 0:
                sys.exit(f"{cmd[0]} exited with {r.returncode}")
            if i > 0:
                times.append(dt)
        if i == 0:
            peer_text = r.stdout.decode()
    engine_text = open(out, encoding="utf-8").read()
    same = "".join(engine_text.split()) == "".join(peer_text.split())  # the engine filters and may drop noise
    ratios = [x / y for x, y in zip(ta, tb)]
    goal = 1.1 if s == 5 else 1.05
    print(f"{s:>2} s WAV: --transcribe {statistics.median(ta)*1000:7.1f} ms, whisper_full {statistics.median(tb)*1000:7.1f} ms, "
          f"ratio median {statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f}), goal {goal}, "
          f"peer's words: {'same' if same else 'differ'}")
PY
