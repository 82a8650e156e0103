#!/usr/bin/env bash
# The whole test suite, headless, from a fresh Debian 12 machine: installs
# and builds what is missing, then runs the UI tests, the C++ tests inside a
# private desktop session (scripts/with-test-env.sh), a benchmark smoke run,
# and the C++ tests once more under AddressSanitizer + UndefinedBehaviorSanitizer.
#
# MURMURLY_BUILD_DIR (default: build), MURMURLY_JOBS (default: 2) and
# MURMURLY_TEST_JOBS (parallel tests, default: 1; the tests share one display
# and one microphone) adjust it; MURMURLY_TEST_ASAN=0 leaves out the second
# run under the sanitizers. Extra arguments are passed to ctest.
#
# The Debian package's tests (scripts/test-package.sh: a release build, then
# the package installed on a bare Debian system) run last, when the change
# under test touches what makes the package (package_inputs below: compared
# with the branch main, or on main with the commit before), or with
# MURMURLY_TEST_PACKAGE=1; MURMURLY_TEST_PACKAGE=0 leaves them out. On a
# fresh machine they add about 25 minutes, more than every run can take.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"
export MURMURLY_BUILD_DIR=${MURMURLY_BUILD_DIR:-build}

bash scripts/build.sh

ui_has_tests() {
  [[ -f ui/package.json ]] &&
    node -e 'process.exit(require("./ui/package.json").scripts?.test ? 0 : 1)'
}
if ui_has_tests; then
  echo "test: UI tests"
  (cd ui && npm ci --no-audit --no-fund && npm test)
fi

# The sanitizer build compiles while the tests above run: they spend most of
# their time waiting for windows, speech and servers, and the compiler runs at
# the scheduler's idle priority so that it takes only the time they leave. The
# application's own idle-priority work (a file's recognition) meets it there
# as an equal, rather than below a niced compiler.
asan_build=""
if [[ ${MURMURLY_TEST_ASAN:-1} == 1 ]]; then
  asan_log="$MURMURLY_BUILD_DIR/sanitizer-build.log"
  echo "test: building the sanitizer tree (build-asan) beside the tests; its output: $asan_log"
  chrt --idle 0 nice -n 19 bash scripts/test-sanitizers.sh address --build-only >"$asan_log" 2>&1 &
  asan_build=$!
fi

# What goes into the package: its own files, the install rules and build
# settings, the scripts that build it, and how the programs find their core.
package_inputs=(packaging data tests/package cmake scripts/package.sh scripts/test-package.sh
  scripts/install-deps.sh scripts/build-whisper.sh src/app/core_module.cpp src/platform/linux/paths_linux.cpp
  ui/package.json ':(glob)**/CMakeLists.txt')
package_inputs_changed() {
  git rev-parse --verify -q HEAD >/dev/null || return 0
  local base
  if git rev-parse --verify -q main >/dev/null && [[ $(git rev-parse HEAD) != "$(git rev-parse main)" ]]; then
    base=$(git merge-base HEAD main)
  else
    base=$(git rev-parse --verify -q 'HEAD^1') || return 0
  fi
  ! git diff --quiet "$base" -- "${package_inputs[@]}"
}
test_package=${MURMURLY_TEST_PACKAGE:-}
if [[ -z $test_package ]]; then
  test_package=0
  package_inputs_changed && test_package=1
fi

status=0
echo "test: C++ tests"
bash scripts/with-test-env.sh \
  ctest --test-dir "$MURMURLY_BUILD_DIR" --output-on-failure \
  --parallel "${MURMURLY_TEST_JOBS:-1}" --no-tests=error "$@" || status=$?

echo "test: benchmark smoke run"
bash scripts/with-test-env.sh bash scripts/bench-smoke.sh "$MURMURLY_BUILD_DIR" || status=$?

# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build directory of its own (build-asan).
if [[ -n $asan_build ]]; then
  if ! wait "$asan_build"; then
    tail -n 40 "$asan_log" >&2
    echo "test: the sanitizer build failed ($asan_log)" >&2
    exit 1
  fi
  echo "test: C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  # The real GNOME and KDE desktops are visited by the first run only: they
  # take minutes to start, and their tests would skip, saying so.
  MURMURLY_TEST_DESKTOPS="" bash scripts/test-sanitizers.sh address --no-build "$@" || status=$?
else
  echo "test: MURMURLY_TEST_ASAN=${MURMURLY_TEST_ASAN:-1}: the sanitizer run is left out"
fi

if [[ $test_package == 1 ]]; then
  echo "test: the Debian package (scripts/test-package.sh)"
  bash scripts/test-package.sh || status=$?
else
  echo "test: the Debian package's tests are left out: nothing that makes the package changed" \
    "(MURMURLY_TEST_PACKAGE=1 runs them)"
fi
exit "$status"
