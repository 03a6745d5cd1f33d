#!/usr/bin/env bash
# The Windows test programs (tests/win32: the engine's layer libraries with the Win32 platform
# implementation, their tests and the tests of the real Win32 calls; the shell's PlatformOS),
# cross-built in the Windows build (scripts/build-win) and run under Wine on a virtual X display.
# The Wine prefix lives in the build folder and is created on the first run.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build-win quillory_win32_tests quillory_shell_win32_tests >/dev/null
build=build-win
rm -rf build-win32  # the test programs' former build folder of their own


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
' wine-run "$wine" "$wineserver" "$build/tests/win32/quillory_win32_tests.exe" "$build/tests/win32/quillory_shell_win32_tests.exe"
