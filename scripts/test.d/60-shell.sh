#!/usr/bin/env bash
# The desktop shell as the user runs it, with the real engine, on a virtual display.
set -euo pipefail
cd "$(dirname "$0")/../.."
xvfb-run -a -s "-screen 0 1920x1080x24" tests/e2e/shell_under_xvfb.sh
