#!/usr/bin/env bash
# scripts/check-skips passes the tree's allowed skips and fails on a GoogleTest skip that is
# not listed, on a listed one skipped for another reason, on a Node TAP skip, on a Node run of
# no test (TAP or spec summary) and on a skip inside ctest's JUnit report.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-skips"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
gtest_skip() {  # gtest_skip NAME REASON: a program's output with that one skip
  printf '[ RUN      ] %s\n/src/test.cpp:19: Skipped\n%s\n\n[  SKIPPED ] %s (0 ms)\n' "$1" "$2" "$1"
  printf '[==========] 1 test from 1 test suite ran. (0 ms total)\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] %s\n' "$1"
}
expect() {  # expect pass|fail TEXT-IN-OUTPUT FILE...
  local want=$1 text=$2
  shift 2
  local out rc
  out=$("$check" "$@" 2>&1)
  rc=$?
  if [[ $want == pass && $rc != 0 ]] || [[ $want == fail && $rc == 0 ]]; then
    echo "check-skips should $want on $(basename "$1"): $out"; status=1
  elif [[ -n "$text" && "$out" != *"$text"* ]]; then
    echo "unexpected output for $(basename "$1"): $out"; status=1
  fi
}
gtest_skip PulseMic.RecordedSpeechReachesWhisperFull \
  'no virtual microphone (scripts/test.d/30-pulse-mic.sh sets one up)' >"$tmp/allowed.log"
printf '[ RUN      ] A.B\n[       OK ] A.B (1 ms)\n# tests 12\n# skipped 0\n' >"$tmp/clean.log"
expect pass "" "$tmp/allowed.log" "$tmp/clean.log"

gtest_skip StudioWhisperCpp.WholeFileThroughTheGeneratedModel 'whisper.cpp is not in this build' >"$tmp/missing.log"
expect fail "StudioWhisperCpp.WholeFileThroughTheGeneratedModel skipped (whisper.cpp is not in this build), not an allowed skip" \
  "$tmp/missing.log"
gtest_skip PulseMic.RecordedSpeechReachesWhisperFull 'whisper.cpp is not in this build' | tr '\n' '\r' |
  sed 's/\r/\r\n/g' >"$tmp/reason.log"  # Wine's line ends
expect fail "allowed only for 'no virtual microphone" "$tmp/reason.log"

printf 'TAP version 13\n# Subtest: page\n    ok 1 - draws # SKIP no virtual microphone\nok 1 - page\n# tests 2\n' >"$tmp/tap.log"
expect fail "draws skipped (no virtual microphone), not an allowed skip" "$tmp/tap.log"
printf 'TAP version 13\n# tests 0\n# suites 0\n# pass 0\n' >"$tmp/empty-tap.log"
expect fail "a Node test run ran no test" "$tmp/empty-tap.log"
printf '\xe2\x84\xb9 tests 0\n\xe2\x84\xb9 pass 0\n' >"$tmp/empty-spec.log"
expect fail "a Node test run ran no test" "$tmp/empty-spec.log"

{
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="t" tests="2">\n'
  printf '<testcase name="shell_gtk_host" status="run"><system-out>'
  gtest_skip GtkWebHost.WithoutACompositorTheOverlayCoversOnlyItsPill 'this display has a compositor' | sed 's/</\&lt;/g'
  printf '</system-out></testcase>\n<testcase name="A.B" status="run"><system-out>ok</system-out></testcase>\n</testsuite>\n'
} >"$tmp/ctest.xml"
expect fail "shell_gtk_host: GtkWebHost.WithoutACompositorTheOverlayCoversOnlyItsPill skipped (this display has a compositor)" \
  "$tmp/ctest.xml"
exit $status
