#!/usr/bin/env bash
# The Windows engine under Wine beside the Linux engine (bench/wine/bench_wine.mjs), by hand
# after scripts/build and scripts/build-win. The Wine prefix is the Wine checks' own
# (build-win/wineprefix), its server kept running so the starts are warm ones.
set -euo pipefail
cd "$(dirname "$0")/../.."
export QUILLORY_LINUX_ENGINE=$PWD/build/sidecar/quillory QUILLORY_WIN_EXE=$PWD/build-win/sidecar/quillory.exe
export QUILLORY_WINE=/usr/lib/wine/wine64 WINEPREFIX=$PWD/build-win/wineprefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
wineserver=/usr/lib/wine/wineserver64
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  [[ -f "$WINEPREFIX/system.reg" ]] || "$QUILLORY_WINE" wineboot --init >/dev/null 2>&1
  "$1" -p 60 &  # the server stays up between the engine'"'"'s starts
  sleep 1
  node bench/wine/bench_wine.mjs
  rc=$?
  "$1" -k 2>/dev/null || true
  exit $rc
' bench-wine "$wineserver"
