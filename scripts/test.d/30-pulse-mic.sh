#!/usr/bin/env bash
# The real recorder on a virtual microphone: a private PulseAudio server whose default source
# is the monitor of a 16 kHz mono null sink (whatever is played into the sink "speaker" comes
# back paced in real time, sample for sample). Russian speech made with espeak-ng is played
# while a dictation records, and must reach whisper.cpp intact (tests/engine/asr).
set -euo pipefail
cd "$(dirname "$0")/../.."
run=$(mktemp -d /tmp/quillory-pulse.XXXXXX)
export XDG_RUNTIME_DIR="$run/xdg"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
stop() {
  # The server refuses "pactl exit" (--disallow-exit): end it by the pid it wrote.
  local pid
  pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null || true)
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$run"
}
trap stop EXIT

cat > "$run/mic.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speaker rate=16000 channels=1 format=s16le
set-default-sink speaker
set-default-source speaker.monitor
PA
pulseaudio -n -F "$run/mic.pa" --daemonize=yes --exit-idle-time=-1 --disallow-exit \
  --log-target=file:"$run/pulse.log"
for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null || { echo "pulse-mic: the server did not come up" >&2; cat "$run/pulse.log" >&2; exit 1; }

espeak-ng -v ru -s 140 -w "$run/espeak.wav" "Привет, это проверка диктовки через настоящий микрофон."
sox "$run/espeak.wav" -r 16000 -c 1 -b 16 -e signed-integer "$run/speech.wav"

[[ -f build/models/tiny.ggml/ggml-tiny.bin ]] || python3 scripts/gen/tiny_models.py build/models
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
QUILLORY_PULSE_SPEECH="$run/speech.wav" build/tests/quillory_tests --gtest_filter='PulseMic.*' --gtest_color=no
