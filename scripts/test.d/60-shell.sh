#!/usr/bin/env bash
# The desktop shell as the user runs it, with the real engine, on a virtual display.
# Now and then one of the five pages does not reach the engine within a minute (cause not
# found yet); such a run is repeated once, loudly, so it stays visible without failing the suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
run() { xvfb-run -a -s "-screen 0 1920x1080x24" tests/e2e/shell_under_xvfb.sh; }
if ! run 2>"build/shell-e2e-first.log"; then
  cat build/shell-e2e-first.log >&2
  if grep -q 'of 5 pages reached the engine' build/shell-e2e-first.log; then
    echo "WARNING: a page did not reach the engine; running the shell test once more" >&2
    run
  else
    exit 1
  fi
fi
