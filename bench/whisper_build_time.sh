#!/usr/bin/env bash
# Build time of the whisper.cpp and llama libraries (the third-party part of the engine build):
# cold with ccache off, then again from a fresh build folder with ccache filled. Prints two
# lines of wall-clock seconds. Uses a scratch folder; needs `npm ci` to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d /tmp/quillory-whisper-build.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
configure() {
  cmake -S . -B "$scratch/b" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLORY_SANITIZE=ON \
    -DQUILLORY_TESTS=OFF -DQUILLORY_BENCH=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
}
timed_build() {
  local start
  start=$(date +%s)
  cmake --build "$scratch/b" --target whisper llama -- -l "$(nproc)" >/dev/null
  echo $(($(date +%s) - start))
}
configure
cold=$(CCACHE_DISABLE=1 timed_build)
rm -rf "$scratch/b"
configure
timed_build >/dev/null   # fills ccache with this configuration's objects
rm -rf "$scratch/b"
configure
warm=$(timed_build)
printf 'whisper.cpp + llama, cold (no ccache): %d s on %d cores\n' "$cold" "$(nproc)"
printf 'whisper.cpp + llama, ccache filled:    %d s\n' "$warm"
