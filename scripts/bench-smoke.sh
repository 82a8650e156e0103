#!/usr/bin/env bash
# Runs every built benchmark once, briefly: proves they still run, measures
# nothing worth keeping. Real measurements: run the binaries in
# <build>/bench/bin directly.
#
# Usage: scripts/bench-smoke.sh [build-dir]   (default: build)
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-${MURMURLY_BUILD_DIR:-build}}
[[ $build_dir = /* ]] || build_dir="$repo_root/$build_dir"
bench_dir="$build_dir/bench/bin"

benchmarks=()
if [[ -d $bench_dir ]]; then
  while IFS= read -r -d '' file; do benchmarks+=("$file"); done \
    < <(find "$bench_dir" -maxdepth 1 -type f -perm -u+x -print0 | sort -z)
fi
if ((${#benchmarks[@]} == 0)); then
  echo "bench-smoke: no benchmarks built in $bench_dir"
  exit 0
fi

# Benchmarks that repeat whole dictations do a couple of them here; the
# soak of the running application does 50 (about five minutes) instead of
# its thousand.
export MURMURLY_BENCH_DICTATIONS=2
export MURMURLY_SOAK_DICTATIONS=50
# The file transcription benchmark on a short recording.
export MURMURLY_BENCH_FILE_SECONDS=10

failed=()
for benchmark in "${benchmarks[@]}"; do
  name=$(basename "$benchmark")
  echo "bench-smoke: $name"
  # Google Benchmark 1.7 (Debian 12) takes the minimum time as plain seconds.
  if ! "$benchmark" --benchmark_min_time=0.01 --benchmark_repetitions=1; then
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "bench-smoke: ${#failed[@]} of ${#benchmarks[@]} benchmarks failed: ${failed[*]}" >&2
  exit 1
fi
echo "bench-smoke: all ${#benchmarks[@]} benchmarks ran"
