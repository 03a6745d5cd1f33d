#!/usr/bin/env bash
# An engine started with the tests' configuration (tests/offline_config.toml) contacts nothing
# but this computer: under strace, every connect from its start, through the end of every
# background task the start began, to its exit goes to 127.0.0.1,
# ::1 or a local socket, and none to a name resolver (nscd or a DNS server).
# Usage: offline_engine_start.sh <engine binary> [configuration, tests/offline_config.toml by default]
set -euo pipefail
cd "$(dirname "$0")/../.."
engine=$1
config=${2:-tests/offline_config.toml}
command -v strace >/dev/null || { echo "FAIL: strace is not installed (scripts/packages/base.txt)" >&2; exit 1; }
tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/data/Orvel"
cp "$config" "$tmp/data/Orvel/config.local.toml"
: >"$tmp/out"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ASAN_OPTIONS=detect_leaks=0 HOME=$tmp XDG_DATA_HOME=$tmp/data QUILLORY_IPC_PORT=$port \
  QUILLORY_IPC_TOKEN=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n') \
  strace -f -qq -e trace=connect -o "$tmp/trace" "$engine" --overlay-backend ipc >"$tmp/out" 2>&1 &
pid=$!
# The start is done once the engine says it is ready; the guard only stops a hung start.
for _ in $(seq 600); do
  grep -q 'Готово\.' "$tmp/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'Готово\.' "$tmp/out" || { cat "$tmp/out" >&2; echo "FAIL: the engine did not get ready" >&2; exit 1; }
engine_pid=$(pgrep -P "$pid" | head -1)
[[ -n "$engine_pid" ]] || { echo "FAIL: no engine under strace" >&2; exit 1; }
# The background tasks begun during the start run on past the ready line; the start is over once
# each has ended, and only the threads that live as long as the engine are left: the main
# thread and the page server's.
tasks() {
  cat /proc/"$engine_pid"/task/*/comm 2>/dev/null | grep -v -x -e quillory -e orvel-ipc -e 'ipc-.*' | sort -u | tr '\n' ' ' || true
}
for _ in $(seq 600); do
  [[ -z "$(tasks)" ]] && break
  sleep 0.1
done
[[ -z "$(tasks)" ]] || { echo "FAIL: background tasks still running a minute after the start: $(tasks)" >&2; exit 1; }
# Ctrl+C goes to the engine itself: strace would detach on it and leave the engine running.
kill -INT "$engine_pid"
wait "$pid" || true
pid=
outside=$(grep 'connect(' "$tmp/trace" |
  grep -v -e 'sin_addr=inet_addr("127\.0\.0\.1")' -e 'inet_pton(AF_INET6, "::1"' -e 'sa_family=AF_UNSPEC' |
  { grep -v 'sa_family=AF_UNIX' || true; } || true)
resolver=$(grep 'connect(' "$tmp/trace" | grep -e 'nscd' -e 'htons(53)' || true)
if [[ -n "$outside$resolver" ]]; then
  printf '%s\n' "$outside" "$resolver" | sort -u >&2
  echo "FAIL: the engine contacted addresses outside this computer" >&2
  exit 1
fi
echo "the engine's start contacted $(grep -c 'connect(' "$tmp/trace" || true) local addresses only"
