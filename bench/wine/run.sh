#!/usr/bin/env bash
# The Windows engine under Wine beside the Linux engine (bench/wine/bench_wine.mjs), by hand
# after scripts/build-win. The Linux side is a Release build of the engine alone in build-rel/
# (made here when missing; QUILLORY_LINUX_ENGINE names another binary). The Wine prefix is the
# Wine checks' own (build-win/wineprefix-ru, user "Пользователь"), its server kept running so
# the starts are warm ones. Environment: RUNS, ROUND_TRIPS (see bench_wine.mjs).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -z ${QUILLORY_LINUX_ENGINE:-} ]]; then
  if [[ ! -f build-rel/CMakeCache.txt ]]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLORY_TESTS=OFF -DQUILLORY_BENCH=OFF \
      "${launcher[@]}" >/dev/null
  fi
  cmake --build build-rel --target quillory_engine -- -l "$(nproc)" >/dev/null
  export QUILLORY_LINUX_ENGINE=$PWD/build-rel/sidecar/quillory
fi
export QUILLORY_WIN_EXE=$PWD/build-win/sidecar/quillory.exe
export QUILLORY_WINE=/usr/lib/wine/wine64 WINEPREFIX=$PWD/build-win/wineprefix-ru WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# As in scripts/test.d/55-wine-engine.sh: the prefix's Cyrillic user, and a UTF-8 locale for it.
export USER=Пользователь LANG=C.UTF-8 LC_ALL=C.UTF-8
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}  # when QUILLORY_LINUX_ENGINE is a sanitizer build
wineserver=/usr/lib/wine/wineserver64
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  [[ -f "$WINEPREFIX/system.reg" ]] || "$QUILLORY_WINE" wineboot --init >/dev/null 2>&1
  "$1" -p 60 &  # the server stays up between the engine'"'"'s starts
  # A Windows session always has its desktop process; Wine starts one at a program'"'"'s first
  # window use and ends it with its last client. A resident window keeps it up, so a start is
  # not charged for that (about 300 ms here). QUILLORY_WINE_COLD_DESKTOP=1 measures without.
  [[ -n ${QUILLORY_WINE_COLD_DESKTOP:-} ]] || "$QUILLORY_WINE" notepad >/dev/null 2>&1 &
  sleep 3
  node bench/wine/bench_wine.mjs
  rc=$?
  "$1" -k 2>/dev/null || true
  exit $rc
' bench-wine "$wineserver"
