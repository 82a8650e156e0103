#!/usr/bin/env bash
# Everything needed before running Murmurly or its tests on a fresh Debian 12
# machine: system packages, the pinned whisper.cpp, then the project itself.
#
# Usage: scripts/build.sh [extra cmake -D options...]
# MURMURLY_BUILD_DIR (default: build) and MURMURLY_JOBS (default: 2) adjust it;
# MURMURLY_BUILD_TARGETS (names separated by spaces) builds only those.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"
build_dir=${MURMURLY_BUILD_DIR:-build}
jobs=${MURMURLY_JOBS:-2}

bash scripts/install-deps.sh
bash scripts/build-whisper.sh
bash scripts/fetch-speech-detector.sh
source scripts/compiler-cache.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler_cache_options[@]}" "$@"
targets=()
for target in ${MURMURLY_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
