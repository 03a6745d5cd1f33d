#!/usr/bin/env bash
# The pages: the build (fonts checked), the pure helpers and the engine client under Node, and
# every page in Debian's Chromium through playwright-core, against a scripted engine and against
# the engine built in build/.
set -euo pipefail
cd "$(dirname "$0")/../.."
node pages/build.mjs build/pages-dist
node --test --test-timeout=120000 tests/pages/
