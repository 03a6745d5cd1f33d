#!/usr/bin/env bash
# The WebSocket protocol tested with an independent client (Node's ws package).
set -euo pipefail
cd "$(dirname "$0")/../.."
node --test tests/e2e/
