#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each one for a
# bounded time or number of executions, starting from its seed corpus in
# fuzz/corpus/<target>/. New interesting inputs go to the build directory,
# never into the repository; a crash leaves its input in
# <build>/fuzz-artifacts/<target>/ and makes the script fail.
#
# Usage: scripts/fuzz.sh [--seconds N] [--runs N] [--build-only|--no-build] [target...]
#   --seconds N   time limit per target (default 60)
#   --runs N      execution limit per target (default: none; the time limit ends it)
#   --no-build    run what is built (for several runs side by side)
#   target        e.g. dictionary_fuzz; default: every target built
# MURMURLY_FUZZ_BUILD_DIR (default: build-fuzz), MURMURLY_JOBS (default: 2) and
# MURMURLY_FUZZ_NICE (default: 10, niceness of builds and runs) adjust it.
# Reproduce a crash with: <build>/fuzz/<target> <crash file>
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"
build_dir=${MURMURLY_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${MURMURLY_JOBS:-2}
niceness=${MURMURLY_FUZZ_NICE:-10}
seconds=60
runs=-1
build_only=0
build=1
targets=()

while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

# libFuzzer ships with clang; clang 19 is the first Debian clang whose C++23
# mode provides std::expected from the system's libstdc++. Debian 12 carries
# it in its main archive (since point release 12.11, as 1:19.1.7-3~deb12u1),
# with libFuzzer and the sanitizer runtimes in libclang-rt-19-dev; no
# backports are needed. Installed here, with the project's own packages.
fuzz_packages=(clang-19 libclang-rt-19-dev)
install_fuzz_tools() {
  local missing=() package
  for package in "${fuzz_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "fuzz: installing ${missing[*]}"
  local sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  if ! "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "fuzz: cannot install ${missing[*]}: this machine's Debian 12 package lists may predate point release" \
      "12.11; 'apt-get update' against a current mirror brings them" >&2
    exit 1
  fi
}
if ((build)); then
  bash scripts/install-deps.sh
  install_fuzz_tools
fi
clang_cxx=$(command -v clang++-19 || true)
if [[ -z $clang_cxx ]]; then
  echo "fuzz: clang++-19 is missing; install the Debian packages ${fuzz_packages[*]} (scripts/fuzz.sh does)" >&2
  exit 1
fi

if ((build)); then
  bash scripts/build-whisper.sh
  bash scripts/fetch-speech-detector.sh
  nice -n "$niceness" cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DMURMURLY_FUZZ=ON -DMURMURLY_BUILD_TESTS=OFF -DMURMURLY_BUILD_BENCH=OFF -DMURMURLY_BUILD_APP=OFF >/dev/null
  # Only the targets named, when some are.
  target_options=()
  ((${#targets[@]})) && target_options=(--target "${targets[@]}")
  nice -n "$niceness" cmake --build "$build_dir" -j "$jobs" "${target_options[@]}"
fi
((build_only)) && exit 0

if ((${#targets[@]} == 0)); then
  for binary in "$build_dir"/fuzz/*_fuzz; do targets+=("$(basename "$binary")"); done
fi

# Seeds live in fuzz/corpus/<target without _fuzz>/; the model check shares
# the model loader's.
seeds_of() {
  case $1 in
    model_check_fuzz) echo fuzz/corpus/model_file ;;
    *) echo "fuzz/corpus/${1%_fuzz}" ;;
  esac
}

# Per-target libFuzzer options. The model loader gets a tighter allocation
# limit: a damaged file must never make it ask for more than a real model.
options_for() {
  case $1 in
    model_file_fuzz | model_check_fuzz) echo "-malloc_limit_mb=1024 -rss_limit_mb=3072 -max_len=65536 -timeout=60" ;;
    audio_encoding_fuzz) echo "-max_len=65536 -timeout=30" ;;
    bridge_command_fuzz) echo "-max_len=4096 -timeout=60" ;;
    # A D-Bus message may be long; the door's own calls are short.
    door_message_fuzz) echo "-max_len=8192 -timeout=30" ;;
    *) echo "-max_len=4096 -timeout=30" ;;
  esac
}

# OpenSSL (under libcurl) keeps per-thread state for the life of the process.
suppressions="$build_dir/fuzz-lsan.supp"
printf '%s\n' 'leak:libcrypto.so' 'leak:libssl.so' >"$suppressions"
export LSAN_OPTIONS="suppressions=$repo_root/$suppressions${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}

summary=()
failed=0
for target in "${targets[@]}"; do
  binary="$build_dir/fuzz/$target"
  seeds=$(seeds_of "$target")
  [[ -x $binary && -d $seeds ]] || { echo "fuzz: no target $target" >&2; exit 2; }
  work="$build_dir/fuzz-corpus/$target"
  artifacts="$build_dir/fuzz-artifacts/$target/"
  log="$build_dir/fuzz-logs/$target.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"

  limit="${seconds}s"
  ((runs >= 0)) && limit+=", $runs runs"
  echo "fuzz: $target (at most $limit)"
  status=0
  # shellcheck disable=SC2046  # options are words
  nice -n "$niceness" "$binary" $(options_for "$target") -max_total_time="$seconds" -runs="$runs" \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$seeds" >"$log" 2>&1 || status=$?

  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n1)
  executions=${executions:-0}
  elapsed=${elapsed:-$seconds}
  rate=$((executions / (elapsed > 0 ? elapsed : 1)))
  verdict=ok
  if ((status != 0)); then
    verdict="FAILED (exit $status, see $log)"
    failed=1
  fi
  summary+=("$(printf '%-26s %12s executions %6ss %8s exec/s  %s' "$target" "$executions" "$elapsed" "$rate" "$verdict")")
done

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
