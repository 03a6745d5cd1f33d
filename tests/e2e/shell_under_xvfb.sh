#!/usr/bin/env bash
# The real shell under Xvfb: it starts the real engine built in the same tree, every page
# served from the embedded bundle (the pages' build, not the stand-ins) connects to that
# engine with its token (the engine accepts the shell's origin), the first window is
# onboarding; a second start ends at once and brings the main window forward; SIGTERM (as the
# tray's "Выход") terminates the engine and waits for it; the page's close button hides its
# window; the windows share one web process and come back when it dies. Screenshots go to
# build/test-artifacts/.
# Run inside a display: xvfb-run -a -s "-screen 0 1920x1080x24" tests/e2e/shell_under_xvfb.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
shell=$PWD/build/quillory
artifacts=$PWD/build/test-artifacts
mkdir -p "$artifacts"
tmp=$(mktemp -d)
shell_pid=
cleanup() {
  [[ -n "$shell_pid" ]] && kill -KILL "$shell_pid" 2>/dev/null || true
  # WebKit's helper processes may still be writing their caches for a moment.
  for _ in 1 2 3 4 5; do rm -rf "$tmp" 2>/dev/null && break; sleep 0.5; done
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- shell output" >&2
  cat "$tmp"/out.txt "$tmp"/err.txt >&2 || true
  echo "--- engine's ipc lines" >&2
  grep 'ipc' "$tmp/data/Orvel/sidecar.log" >&2 || true
  exit 1
}

# The shell embeds the pages' build, not its stand-in pages (shell/placeholder, used when the
# pages were not built): every page's script is in the bundle and no stand-in is.
bundle=$PWD/build/shell/generated/embedded_assets.cpp
[[ -f "$bundle" ]] || fail "no embedded page bundle at $bundle"
! grep -q '"/placeholder.js"' "$bundle" || fail "the shell serves the stand-in pages (build the pages: scripts/build)"
for page in main settings onboarding studio overlay; do
  grep -q "\"/$page.html\"" "$bundle" && grep -q "\"/assets/$page/$page.js\"" "$bundle" ||
    fail "the shell's bundle lacks the $page page"
done

mkdir -p "$tmp/home" "$tmp/data/Orvel" "$tmp/run"
chmod 700 "$tmp/run"
# The engine logs each accepted page at debug level, and reaches no address on the maker's
# server (tests/offline_config.toml empties them all).
{ printf '[logging]\nlevel = "DEBUG"\n\n'; cat tests/offline_config.toml; } > "$tmp/data/Orvel/config.local.toml"
# Two old days of history: their headings carry the day's number beside a Cyrillic month,
# the text a font without those digits boxes.
for day in 2025-10-28 2025-11-12; do
  printf '{"raw_text":"созвон в пять","cleaned_text":"Созвон в пять.","mode":"baseline","target_window_title":"Telegram","status":"inserted","latency_ms":{"asr":300,"clean":20,"insert":80,"total":700},"speech_ms":1500,"ts":"%sT09:05:07+00:00","id":"%s","audio_file":""}\n' \
    "$day" "${day//-/}0000"
done > "$tmp/data/Orvel/history.jsonl"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_RUNTIME_DIR=$tmp/run XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_CACHE_HOME=$tmp/home/.cache
# The leak checker runs at the shell's exit (the test build exempts only what GTK and WebKit
# keep for the process's life): a leak fails the shell's exit code below.
export ASAN_OPTIONS=detect_leaks=1
unset QUILLORY_NO_SIDECAR QUILLORY_IPC_TOKEN QUILLORY_IPC_PORT
log=$tmp/data/Orvel/sidecar.log

"$shell" >"$tmp/out.txt" 2>"$tmp/err.txt" &
shell_pid=$!
engine_pid=
for _ in $(seq 300); do
  engine_pid=$(sed -n 's/^quillory: .*(pid \([0-9]*\))$/\1/p' "$tmp/out.txt")
  [[ -n "$engine_pid" ]] && break
  sleep 0.1
done
[[ -n "$engine_pid" ]] || fail "the shell did not start the engine"
grep -qx "quillory: сайдкар(prod) = $PWD/build/sidecar/quillory" "$tmp/out.txt" || fail "engine path line"

# Each accepted page is logged with its path: all five pages by name, a page that connects
# twice counting once. After line $1 of the log (0: from its start), within $2 tenths of a second.
pages=(main settings onboarding studio overlay)
connected_pages() { tail -n +"$(($1 + 1))" "$log" 2>/dev/null | sed -n "s/.*ipc: страница '\/\([a-z]*\)'\$/\1/p" | sort -u; }
wait_for_pages() {
  local have
  missing=("${pages[@]}")
  for _ in $(seq "$2"); do
    have=$(connected_pages "$1")
    missing=()
    for page in "${pages[@]}"; do grep -qx "$page" <<<"$have" || missing+=("$page"); done
    ((${#missing[@]} == 0)) && return 0
    sleep 0.1
  done
  return 1
}
wait_for_pages 0 600 || { ss -tnp 2>/dev/null | grep -i webkit >&2 || true; fail "pages that did not reach the engine: ${missing[*]}"; }
! grep -q 'отклонён хендшейк' "$log" || fail "the engine refused a page's origin"
grep -q 'QUILLORY_IPC_TOKEN\|токен доступа не задан' "$log" && fail "the engine ran without the shell's token"
# A loaded machine paints a moment after the pages connect: wait for the page itself to show
# in its window (one whose page has not painted shows its title bar's few hundred colours over
# a flat page, a drawn page thousands); the screenshot is of the whole screen.
# A character the window's font lacks shows as the font's missing-glyph box.
no_glyph_boxes() {
  local boxes
  boxes=$(node tests/e2e/glyph_boxes.mjs "$1") || fail "missing-glyph boxes in $(basename "$1"): ${boxes:-the check failed}"
}
screenshot() {
  local file=$1 name=$2 colours=0 win
  for _ in $(seq 120); do
    win=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -1)
    if [[ -n "$win" ]]; then
      import -window "$win" "$tmp/window.png" 2>/dev/null && colours=$(identify -format %k "$tmp/window.png")
      ((colours > 1000)) && { import -window root "$file"; no_glyph_boxes "$file"; return 0; }
    fi
    sleep 0.25
  done
  import -window root "$file"
  fail "the window $name did not paint its page ($colours colours; see $(basename "$file"))"
}
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
[[ -n "$(visible '^Quillory — настройка$')" ]] || fail "the onboarding window is not shown"
[[ -z "$(visible '^Quillory$')" ]] || fail "the main window is shown before a second start"
screenshot "$artifacts/shell-first-window.png" '^Quillory — настройка$'

start=$(date +%s%N)
timeout 20 "$shell" >"$tmp/second.txt" 2>&1 || fail "the second start did not end with 0"
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
grep -q 'сайдкар' "$tmp/second.txt" && fail "the second start started an engine"
for _ in $(seq 50); do [[ -n "$(visible '^Quillory$')" ]] && break; sleep 0.1; done
[[ -n "$(visible '^Quillory$')" ]] || fail "the second start did not bring the main window forward"
sleep 1
screenshot "$artifacts/shell-after-second-start.png" '^Quillory$'
[[ $(pgrep -c -x quillory -P "$shell_pid" || true) -le 1 ]] || fail "a second engine runs"

# The page's own close button goes through the page bridge; the shell hides instead of closing.
main_win=$(visible '^Quillory$')
eval "$(xdotool getwindowgeometry --shell "$main_win")"
xdotool mousemove $((X + WIDTH - 20)) $((Y + 18)) click 1
for _ in $(seq 50); do [[ -z "$(visible '^Quillory$')" ]] && break; sleep 0.1; done
[[ -z "$(visible '^Quillory$')" ]] || fail "the title bar's close button did not hide the main window"
xdotool search --name '^Quillory$' >/dev/null || fail "closing destroyed the main window instead of hiding it"

# Xvfb has no tray: onboarding's "Пропустить" (finish) must leave the main window on screen.
onboarding_win=$(visible '^Quillory — настройка$')
eval "$(xdotool getwindowgeometry --shell "$onboarding_win")"
xdotool mousemove $((X + 58)) $((Y + HEIGHT - 29)) click 1
for _ in $(seq 50); do [[ -n "$(visible '^Quillory$')" ]] && break; sleep 0.1; done
[[ -z "$(visible '^Quillory — настройка$')" ]] || fail "finishing onboarding did not close its window"
[[ -n "$(visible '^Quillory$')" ]] || fail "without a tray, finishing onboarding left no window"
sleep 1
screenshot "$artifacts/shell-main-after-onboarding-without-tray.png" '^Quillory$'

# The history's day headings ("12 ноября 2025") through the sidebar's "История".
main_win=$(visible '^Quillory$')
eval "$(xdotool getwindowgeometry --shell "$main_win")"
xdotool mousemove $((X + 74)) $((Y + 188)) click 1
sleep 1
screenshot "$artifacts/shell-history-day-headings.png" '^Quillory$'

# The page windows share one web process; when it dies, every window is told, loads its page
# again (in one new process) and the page reconnects to the engine.
web_processes() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$shell_pid" '{ parent[$1] = $2; name[$1] = $3 } END {
    for (p in name) if (name[p] ~ /^WebKitWebProces/) { q = parent[p]; while (q > 1 && q != root) q = parent[q]; if (q == root) print p } }'
}
webs=$(web_processes)
(($(wc -w <<<"$webs") == 1)) || fail "the page windows run in $(wc -w <<<"$webs") web processes, not one"
before=$(wc -l <"$log")
kill -KILL $webs
# Every page by name: one page reconnecting five times is not five pages back.
wait_for_pages "$before" 300 || fail "after the web process died these pages did not reconnect: ${missing[*]}"
(($(grep -c '^quillory: процесс страниц завершился (сбой), окно .* загружается заново$' "$tmp/err.txt") == 5)) ||
  fail "not every window reported the end of its web process"
(($(wc -w <<<"$(web_processes)") == 1)) || fail "after the reload the windows run in more than one web process"
sleep 1
screenshot "$artifacts/shell-main-after-web-process-died.png" '^Quillory$'

kill -TERM "$shell_pid"
wait "$shell_pid" || fail "the shell ended with $?"
shell_pid=
# The shell waited for its engine, so the process is gone, not even left as a zombie.
[[ ! -e "/proc/$engine_pid" ]] || fail "the engine outlived the shell ($(awk '{print $3}' "/proc/$engine_pid/stat"))"
echo "shell under Xvfb: the 5 pages (${pages[*]}) connected, second start ended in ${elapsed_ms} ms, engine stopped"
