#!/usr/bin/env bash
# scripts/check-layers passes on the tree and fails on a planted upward or private include,
# on a handler group of the window bridge that includes another group's header, and on files
# (or modules of main/) that include each other in a loop.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-layers"
"$check" "$root/engine"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
plant() {  # plant FILE INCLUDE EXPECTED-TEXT
  rm -rf "$tmp/engine" && cp -r "$root/engine" "$tmp/engine"
  printf '#include "%s"\n' "$2" >> "$tmp/engine/$1"
  if out=$("$check" "$tmp/engine"); then
    echo "check-layers accepted $1 -> $2"; exit 1
  fi
  grep -qF "$3" <<<"$out" || { echo "unexpected output for $1 -> $2: $out"; exit 1; }
}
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
echo "check-layers: ok"
