#!/usr/bin/env bash
# The engine built for Windows (scripts/build-win) run under Wine on a virtual X display: its
# command line, data folder, bridge and Ctrl+C (tests/win32/engine_under_wine.test.mjs), and
# the unchanged protocol suite (tests/e2e) against the Windows build of its server, and
# recognition on whisper.cpp with the generated model (tests/win32/whisper_under_wine.test.mjs),
# on sherpa-onnx's DLLs with its generated models (tests/win32/sherpa_under_wine.test.mjs),
# the end-to-end dictation into a real window (tests/win32/dictation_under_wine.test.mjs), and
# the Windows recorder handing whisper.cpp the speech played (tests/win32/mic).
# The Wine prefix lives in the build folder and is created on the first run.
set -euo pipefail
cd "$(dirname "$0")/../.."
stage() { echo "-- $1: $(( $(date +%s) - t0 )) s"; t0=$(date +%s); }
t0=$(date +%s)
scripts/win-deps >/dev/null
stage "Windows libraries (scripts/win-deps)"
scripts/build-win dictation_target fault_inject whisper_full_once quillory_win32_mic_tests >/dev/null
stage "engine for Windows (scripts/build-win)"
# The Windows-only sources read as the Windows build compiles them: no narrow path conversion.
scripts/check-paths build-win
stage "narrow path conversions in the Windows sources (scripts/check-paths)"

build=$PWD/build-win
# The generated tiny models for the recognition checks (scripts/gen/tiny_models.py and
# sherpa_models.py), and the virtual microphone with its speech (scripts/pulse-mic), which
# winepulse records from.
python3 scripts/gen/tiny_models.py "$build/models"
/usr/bin/python3 scripts/gen/sherpa_models.py "$build/models"
export QUILLORY_TEST_MODELS="$build/models"
mic=$(mktemp -d /tmp/quillory-pulse.XXXXXX)
trap 'scripts/pulse-mic stop "$mic"' EXIT
# The sink at a desktop mixer's 48 kHz: a shared WASAPI stream runs only at its mixer's rate.
QUILLORY_PULSE_RATE=48000 scripts/pulse-mic start "$mic"
scripts/pulse-mic speech "$mic"
export XDG_RUNTIME_DIR="$mic/xdg" QUILLORY_PULSE_SPEECH="$mic/speech.wav"
# The same file for the Windows programs that open it themselves.
export QUILLORY_PULSE_SPEECH_WIN="Z:${mic//\//\\}\\speech.wav"
# The prefix's user has a Cyrillic name, so the profile, %APPDATA% and the data folder do.
export USER=Пользователь
export WINEPREFIX="$build/wineprefix-ru" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine converts the environment from the locale's encoding: UTF-8, for the Cyrillic folders.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export QUILLORY_WINE=/usr/lib/wine/wine64 QUILLORY_WIN_EXE="$build/sidecar/quillory.exe"
wineserver=/usr/lib/wine/wineserver64
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

# The protocol suite starts $QUILLORY_BUILD_DIR/tests/ipc_test_server: here a shim that runs
# the Windows program under Wine.
shim="$build/e2e-shim"
mkdir -p "$shim/tests"
cat > "$shim/tests/ipc_test_server" <<EOF
#!/usr/bin/env bash
exec "$QUILLORY_WINE" "$build/tests/ipc_test_server.exe" "\$@"
EOF
chmod +x "$shim/tests/ipc_test_server"

# Displays from 300: the Linux suites beside this one take theirs from 99 at the same time.
xvfb-run -a -n 300 -s "-screen 0 1024x768x24" bash -c '
  set -u
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    "$QUILLORY_WINE" wineboot --init >/dev/null 2>&1
    "$1" -w
  fi
  rc=0
  QUILLORY_BUILD_DIR="$2" timeout 600 node --test tests/e2e/ || rc=$?
  timeout 900 node --test tests/win32/engine_under_wine.test.mjs || rc=$?
  timeout 600 node --test tests/win32/whisper_under_wine.test.mjs || rc=$?
  timeout 600 node --test tests/win32/sherpa_under_wine.test.mjs || rc=$?
  timeout 600 node --test tests/win32/dictation_under_wine.test.mjs || rc=$?
  # What the Windows recorder hands whisper.cpp is the speech played (tests/win32/mic).
  QUILLORY_PULSE_SPEECH="$QUILLORY_PULSE_SPEECH_WIN" timeout 300 tests/gtest_filtered.sh "PulseMicWine.*" \
    "$QUILLORY_WINE" "$3/tests/win32/quillory_win32_mic_tests.exe" || rc=$?
  "$1" -k 2>/dev/null || true
  exit $rc
' wine-run "$wineserver" "$shim" "$build"
stage "engine checks under Wine"
