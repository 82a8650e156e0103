# shellcheck shell=bash
# Sourced by the build scripts: CMake options that put ccache in front of the
# compilers, so that a second build of the same sources on this machine (the
# next run of the tests, a second build directory, a clean clone) compiles
# nothing it has compiled before. The cache lives in ccache's own place
# (~/.cache/ccache, or $CCACHE_DIR) and survives between runs.
# MURMURLY_CCACHE=0 turns it off.
compiler_cache_options=()
if [[ ${MURMURLY_CCACHE:-1} == 1 ]] && command -v ccache >/dev/null; then
  compiler_cache_options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths below the repository are hashed relative to it: clones in other
  # folders share the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo_root}
  # The debug builds (the sanitizer tree) would otherwise hash the build's
  # working folder too, and a clone elsewhere would compile everything again;
  # its debug information then names the folder of the first build.
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  ccache --max-size="${MURMURLY_CCACHE_SIZE:-10G}" >/dev/null 2>&1 || true
fi
