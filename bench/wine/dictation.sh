#!/usr/bin/env bash
# Key-up → text-in-window latency of the Windows engine under Wine beside its recognition time
# (bench/wine/bench_dictation.mjs), by hand. Builds what it needs (scripts/build-win), generates
# the tiny models, starts the virtual microphone with its speech, and uses the Wine checks'
# prefix (build-win/wineprefix-ru, user "Пользователь"). Environment: RUNS (default 12).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-win dictation_target >/dev/null
build=$PWD/build-win
python3 scripts/gen/tiny_models.py "$build/models" >/dev/null
export QUILLORY_TEST_MODELS="$build/models"
mic=$(mktemp -d /tmp/quillory-pulse.XXXXXX)
trap 'scripts/pulse-mic stop "$mic"' EXIT
scripts/pulse-mic start "$mic"
scripts/pulse-mic speech "$mic"
export XDG_RUNTIME_DIR="$mic/xdg" QUILLORY_PULSE_SPEECH="$mic/speech.wav"
# As in scripts/test.d/55-wine-engine.sh: the prefix's Cyrillic user, and a UTF-8 locale for it.
export USER=Пользователь LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEPREFIX="$build/wineprefix-ru" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export QUILLORY_WINE=/usr/lib/wine/wine64 QUILLORY_WIN_EXE="$build/sidecar/quillory.exe"
wineserver=/usr/lib/wine/wineserver64
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  [[ -f "$WINEPREFIX/system.reg" ]] || { "$QUILLORY_WINE" wineboot --init >/dev/null 2>&1; "$1" -w; }
  rc=0
  node bench/wine/bench_dictation.mjs || rc=$?
  "$1" -k 2>/dev/null || true
  exit $rc
' bench-dictation "$wineserver"
