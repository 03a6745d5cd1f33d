#!/usr/bin/env bash
# scripts/check-layers passes on the tree and fails on a planted upward or private include,
# on a handler group of the window bridge that includes another group's header, and on files
# (or modules of main/) that include each other in a loop, and on a socket call or a system #if
# in the page server's files.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-layers"
"$check" "$root/engine"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
plant_text() {  # plant_text FILE TEXT EXPECTED-TEXT
  rm -rf "$tmp/engine" && cp -r "$root/engine" "$tmp/engine"
  printf '%s\n' "$2" >> "$tmp/engine/$1"
  if out=$("$check" "$tmp/engine"); then
    echo "check-layers accepted $2 in $1"; exit 1
  fi
  grep -qF "$3" <<<"$out" || { echo "unexpected output for $2 in $1: $out"; exit 1; }
}
plant() { plant_text "$1" "#include \"$2\"" "$3"; }  # plant FILE INCLUDE EXPECTED-TEXT
plant base/text.cpp core/bridge/ipc.hpp "base/text.cpp: includes core/bridge/ipc.hpp (base may not depend on core/bridge)"
plant core/foundation/config.cpp main/orvel.hpp "(core/foundation may not depend on main)"
plant core/history/history.cpp core/bridge/detail/beast.hpp "(core/history may not depend on core/bridge)"
plant core/bridge/ipc.cpp core/foundation/detail/config_toml.hpp "(private to its folder)"
plant main/entry.cpp platform/sim/desktop.hpp "(main may not depend on platform/sim)"
plant main/wiring.cpp main/pipeline_context.hpp "main/wiring.cpp: includes main/pipeline_context.hpp (only the pipeline, its stages and its jobs may)"
plant core/bridge/handlers/feedback.cpp core/bridge/handlers/glossary.hpp \
  "core/bridge/handlers/feedback.cpp: includes core/bridge/handlers/glossary.hpp (a handler group may not depend on another group)"
plant core/bridge/handlers/history.hpp core/bridge/detail/dashboard.hpp "(a handler group may not depend on another group)"
plant base/json.hpp base/pyfmt.hpp "base/json.hpp -> base/pyfmt.hpp: include each other in a loop"
plant main/dictation_pipeline.cpp main/orvel.hpp "include each other in a loop (modules of main)"
plant_text core/bridge/ipc.cpp '#if defined(_WIN32)' "core/bridge/ipc.cpp:"
plant_text core/bridge/ws/connection.cpp '#ifdef _WIN32' "#if on the system"
plant_text core/bridge/ws/connection.cpp 'long f(int s, char* b) { return ::recv(s, b, 1, 0); }' "calls ::recv"
plant_text core/bridge/ipc.cpp 'void g(int s) { ::shutdown(s, 2); }' "calls ::shutdown"
plant_text core/bridge/ws/handshake.cpp '#include <sys/socket.h>' "includes <sys/socket.h>"
echo "check-layers: ok"
