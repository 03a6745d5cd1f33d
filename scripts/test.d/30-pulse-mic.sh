#!/usr/bin/env bash
# The real recorder on the virtual microphone of scripts/pulse-mic: Russian speech made with
# espeak-ng is played while a dictation records, and must reach whisper.cpp intact
# (tests/engine/asr/test_pulse_mic_whisper_cpp.cpp).
set -euo pipefail
cd "$(dirname "$0")/../.."
run=$(mktemp -d /tmp/quillory-pulse.XXXXXX)
trap 'scripts/pulse-mic stop "$run"' EXIT
scripts/pulse-mic start "$run"
scripts/pulse-mic speech "$run"
export XDG_RUNTIME_DIR="$run/xdg"

[[ -f build/models/tiny.ggml/ggml-tiny.bin ]] || python3 scripts/gen/tiny_models.py build/models
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The filter must run its test, not skip it (tests/gtest_filtered.sh).
QUILLORY_PULSE_SPEECH="$run/speech.wav" tests/gtest_filtered.sh 'PulseMic.*' build/tests/quillory_tests
