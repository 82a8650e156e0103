#!/usr/bin/env bash
# Start-up time and idle memory of the application next to its floor, a bare
# WebKitGTK program with the same two windows. It opens windows, so run it
# inside the private desktop session:
#
#   scripts/with-test-env.sh bench/startup/run.sh [build-dir] [--quick | --iterations N]
#
# build-dir: default $MURMURLY_BUILD_DIR, else build. Each program is started
# N times (default 5; --quick: once), in random order so that a slow moment of
# the machine does not fall on one program only. Prints every start, then the
# median and minimum of each measure and the application's distance from the
# floor. Extra --benchmark_* options are passed on (e.g. --benchmark_out=f.json).
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${MURMURLY_BUILD_DIR:-build}
iterations=5
passed_on=()

usage_error() {
  echo "run.sh: $*" >&2
  echo "usage: bench/startup/run.sh [build-dir] [--quick | --iterations N] [--benchmark_...]" >&2
  exit 2
}

while (($#)); do
  case $1 in
    --quick) iterations=1 ;;
    --iterations)
      [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage_error "--iterations needs a whole number above 0"
      iterations=$2
      shift
      ;;
    --benchmark_*) passed_on+=("$1") ;;
    -h | --help)
      sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*) usage_error "unknown option $1" ;;
    *) build_dir=$1 ;;
  esac
  shift
done

[[ $build_dir = /* ]] || build_dir="$repo_root/$build_dir"
bench="$build_dir/bench/bin/startup_bench"
if [[ ! -x $bench ]]; then
  echo "run.sh: $bench is not built; build it with: cmake --build $build_dir --target startup_bench" >&2
  exit 1
fi
if [[ -z ${DISPLAY:-} ]]; then
  echo "run.sh: no display; run it inside scripts/with-test-env.sh" >&2
  exit 1
fi

exec "$bench" --benchmark_repetitions="$iterations" --benchmark_enable_random_interleaving=true \
  "${passed_on[@]}"
