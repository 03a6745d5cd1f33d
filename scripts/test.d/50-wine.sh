#!/usr/bin/env bash
# Cross-builds the Windows test programs (the engine's platform layer, hotkeys, inserter and
# the tests of the real Win32 calls; the shell's PlatformOS) with mingw-w64 and runs them
# under Wine on a virtual X display.
# The Wine prefix lives in the build folder and is created on the first run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-win32
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S tests/win32 -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" "${launcher[@]}" >/dev/null
cmake --build "$build"

export WINEPREFIX="$PWD/$build/wineprefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -u
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    "$1" wineboot --init >/dev/null 2>&1
    "$2" -w
  fi
  rc=0
  for program in "${@:3}"; do
    timeout 600 "$1" "$program" --gtest_color=no || rc=$?
  done
  "$2" -k 2>/dev/null || true
  exit $rc
' wine-run "$wine" "$wineserver" "$build/quillory_win32_tests.exe" "$build/quillory_shell_win32_tests.exe"
