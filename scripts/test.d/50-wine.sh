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

# Compressed media for the decoding tests, made by the Linux ffmpeg program: a 440 Hz stereo
# tone of 1.5 s in the formats people record and download, and video files with and without it.
media=$PWD/$build/media
if [[ ! -f $media/.done ]]; then
  rm -rf "$media" && mkdir -p "$media"
  tone=(-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2)
  video=(-f lavfi -i testsrc=size=64x48:rate=10:duration=1.5)
  make() { ffmpeg -hide_banner -loglevel error -y "$@"; }
  make "${tone[@]}" "$media/tone.mp3"
  make "${tone[@]}" -c:a libopus "$media/tone.opus"
  make "${tone[@]}" -c:a aac "$media/tone.m4a"
  make "${tone[@]}" -c:a libopus "$media/tone.webm"
  make "${tone[@]}" "$media/tone.flac"
  make "${video[@]}" "${tone[@]}" "$media/video.mkv"
  make "${video[@]}" -f lavfi -i sine=frequency=440:duration=1.5 -shortest "$media/video.mp4"
  make -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -an "$media/silent.mkv"
  touch "$media/.done"
fi
export QUILLORY_TEST_MEDIA="Z:${media//\//\\}"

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
