#!/usr/bin/env bash
# The C++ test suite under a sanitizer, in a build directory of its own,
# inside the private desktop session of scripts/with-test-env.sh:
#
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, every test,
#            desktop shell included                        (build-asan)
#   thread   ThreadSanitizer, the tests labelled `concurrency`, without the
#            desktop shell                                 (build-tsan)
#
# Usage: scripts/test-sanitizers.sh address|thread [--build-only | --no-build] [extra ctest arguments]
# MURMURLY_SANITIZE_BUILD_DIR (default as above), MURMURLY_JOBS (default: 2)
# and MURMURLY_TEST_JOBS (parallel tests, default: 1) adjust it.
# --build-only builds and stops; --no-build runs the tests of an earlier build.
#
# whisper.cpp and the system libraries are not instrumented: ASan still sees
# every allocation they make and every access our code makes to it; TSan sees
# their locks (through the pthread interceptors) but not their own accesses.
set -euo pipefail

usage() {
  echo "usage: $0 address|thread [extra ctest arguments]" >&2
  exit 2
}
(($# >= 1)) || usage
kind=$1
shift
steps=build-and-test
case ${1:-} in
  --build-only) steps=build; shift ;;
  --no-build) steps=test; shift ;;
esac

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"
jobs=${MURMURLY_JOBS:-2}

case $kind in
  address)
    build_dir=${MURMURLY_SANITIZE_BUILD_DIR:-build-asan}
    configure=(-DMURMURLY_SANITIZE=address)
    selection=()
    ;;
  thread)
    build_dir=${MURMURLY_SANITIZE_BUILD_DIR:-build-tsan}
    # The GTK/WebKit shell is left out: its tests are not concurrency tests,
    # and GLib's own threads would need a suppression list of their own.
    configure=(-DMURMURLY_SANITIZE=thread -DMURMURLY_BUILD_APP=OFF)
    selection=(-L concurrency)
    ;;
  *) usage ;;
esac

if [[ $steps != test ]]; then
  bash scripts/install-deps.sh
  bash scripts/build-whisper.sh
  bash scripts/fetch-speech-detector.sh
  source scripts/compiler-cache.sh
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMURLY_BUILD_BENCH=OFF \
    "${compiler_cache_options[@]}" "${configure[@]}"
  cmake --build "$build_dir" -j "$jobs"
fi
[[ $steps != build ]] || exit 0

# Suppressions name only code outside the project: libraries that keep
# process-lifetime allocations (type systems, font caches, thread-local
# buffers) and never free them. OpenSSL (under libcurl) frees a thread's
# state only when that thread ends, so a pool thread alive at exit shows it.
suppressions="$build_dir/sanitizer-suppressions"
mkdir -p "$suppressions"
cat >"$suppressions/lsan.supp" <<'EOF'
leak:libglib-2.0.so
leak:libgobject-2.0.so
leak:libgio-2.0.so
leak:libgtk-3.so
leak:libgdk-3.so
leak:libwebkit2gtk-4.1.so
leak:libjavascriptcoregtk-4.1.so
leak:libfontconfig.so
leak:libpango-1.0.so
leak:libpangoft2-1.0.so
leak:libcairo.so
leak:libharfbuzz.so
leak:libX11.so
leak:libxcb.so
leak:libdbus-1.so
leak:libsecret-1.so
leak:libpulse.so
leak:libpulsecommon
leak:libp11-kit.so
leak:libgnutls.so
leak:libcrypto.so
leak:libssl.so
EOF
cat >"$suppressions/tsan.supp" <<'EOF'
# Uninstrumented libraries synchronise through means TSan cannot see.
called_from_lib:libglib-2.0.so
called_from_lib:libgio-2.0.so
called_from_lib:libpulse.so
called_from_lib:libpulsecommon
called_from_lib:libdbus-1.so
called_from_lib:libsecret-1.so
# whisper.cpp's compute threads (ggml, linked statically, not instrumented)
# hand each other their buffers through spin waits on flags and atomics that
# TSan cannot see; only their buffer copies and fills show. ASan still sees
# every access they make to freed memory.
race:ggml_compute_forward_
EOF

cat >"$suppressions/ubsan.supp" <<'EOF'
# JavaScriptCore (in the shell's process, for the values pages hand back)
# releases its shared pointers through libstdc++'s out-of-line release, and
# the dynamic linker binds that call to the program's own instrumented copy:
# the type check then meets JavaScriptCore's objects, built without the type
# information it looks for. Nothing of the project is behind it: the
# suppression names only that header of libstdc++.
vptr:shared_ptr_base.h
EOF

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$repo_root/$suppressions/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$repo_root/$suppressions/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo_root/$suppressions/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

echo "test-sanitizers: $kind: ctest ${selection[*]}"
bash scripts/with-test-env.sh \
  ctest --test-dir "$build_dir" --output-on-failure --parallel "${MURMURLY_TEST_JOBS:-1}" \
  --no-tests=error "${selection[@]}" "$@"
