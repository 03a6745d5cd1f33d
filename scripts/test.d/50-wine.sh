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

# Media for the decoding tests, made by the Linux ffmpeg program: a 440 Hz stereo tone of 1.5 s
# in every container the studio accepts, with the audio codecs each usually carries (alone, or
# beside a small test picture for the video containers); a video without sound; and a sound the
# Windows build has no decoder for. A changed list makes the files anew.
media=$PWD/$build/media
fixtures=(
  "tone.wav|"
  "tone.mp3|"
  "tone.m4a|-c:a aac"
  "tone.aac|-c:a aac"
  "tone.flac|"
  "tone.opus|-c:a libopus"
  "tone.ogg|-c:a libvorbis"
  "tone.oga|-c:a flac"
  "tone.webm|-c:a libopus"
  "tone.wma|-c:a wmav2"
  "video.mp4|-c:v libx264 -c:a aac"
  "video.m4v|-f mp4 -c:v mpeg4 -c:a aac"
  "video.mov|-c:v libx264 -c:a aac"
  "video-pcm.mov|-c:v libx264 -c:a pcm_s16be"
  "video.avi|-c:v mpeg4 -c:a libmp3lame"
  "video-ac3.avi|-c:v mpeg4 -c:a ac3"
  "video.flv|-c:v flv -c:a libmp3lame"
  "video-h264.flv|-c:v libx264 -c:a aac"
  "video.wmv|-c:v wmv2 -c:a wmav2"
  "video.mkv|-c:v libx264 -c:a libvorbis"
  "video-ac3.mkv|-c:v libx264 -c:a ac3"
  "video-dts.mkv|-c:v libx264 -c:a dca -strict -2"
  "video.ts|-c:v mpeg2video -c:a mp2"
  "video-aac.ts|-c:v libx264 -c:a aac"
  "video-ac3.ts|-c:v mpeg2video -c:a ac3"
  "video-eac3.ts|-c:v mpeg2video -c:a eac3"
)
recipe=$(printf '%s\n' "${fixtures[@]}" | sha256sum | cut -c1-16)
if [[ $(cat "$media/.done" 2>/dev/null) != "$recipe" ]]; then
  rm -rf "$media" && mkdir -p "$media"/decodes
  tone=(-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2)
  picture=(-f lavfi -i testsrc=size=64x48:rate=10:duration=1.5)
  make() { ffmpeg -hide_banner -loglevel error -y "$@"; }
  for f in "${fixtures[@]}"; do
    name=${f%%|*}
    read -ra args <<<"${f#*|}"
    if [[ $name == video* ]]; then make "${picture[@]}" "${tone[@]}" "${args[@]}" "$media/decodes/$name"
    else make "${tone[@]}" "${args[@]}" "$media/decodes/$name"; fi
  done
  make -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -an "$media/silent.mkv"
  make "${picture[@]}" "${tone[@]}" -c:v libx264 -c:a wavpack "$media/wavpack.mkv"
  echo "$recipe" >"$media/.done"
fi
export QUILLORY_TEST_MEDIA="Z:${media//\//\\}"

export WINEPREFIX="$PWD/$build/wineprefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[[ -x "$wineserver" ]] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

# Displays from 300: the Linux suites beside this one take theirs from 99 at the same time.
xvfb-run -a -n 300 -s "-screen 0 1024x768x24" bash -c '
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
