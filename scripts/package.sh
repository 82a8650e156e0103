#!/usr/bin/env bash
# Builds the Debian package murmurly_<version>_<arch>.deb on a Debian 12
# machine: the Debian packages needed, whisper.cpp built for a baseline of
# processors rather than this machine's (.deps/whisper-<version>-portable),
# a release tree (build-release/) with Debian's hardening flags, and CPack's
# DEB generator over the install rules. Prints the package's path last.
#
# Usage: scripts/package.sh [extra cmake -D options...]
# MURMURLY_PACKAGE_BUILD_DIR (default: build-release), MURMURLY_PACKAGE_WHISPER_PREFIX
# (default: .deps/whisper-<version>-portable) and MURMURLY_JOBS (default: 2)
# adjust it.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"
build_dir=${MURMURLY_PACKAGE_BUILD_DIR:-build-release}
[[ $build_dir = /* ]] || build_dir="$repo_root/$build_dir"
jobs=${MURMURLY_JOBS:-2}
whisper_version=$(sed -n 's/^readonly WHISPER_VERSION=//p' scripts/build-whisper.sh)
whisper_prefix=${MURMURLY_PACKAGE_WHISPER_PREFIX:-$repo_root/.deps/whisper-$whisper_version-portable}

bash scripts/install-deps.sh
# A package runs on other machines than the one that built it: no tuning to
# this processor (on x86-64, ggml's baseline then has AVX2, FMA and F16C).
MURMURLY_WHISPER_PREFIX=$whisper_prefix MURMURLY_WHISPER_NATIVE=OFF bash scripts/build-whisper.sh
source scripts/compiler-cache.sh

# Debian's own compiler and linker flags with every hardening feature; the
# release build type adds -O3 -DNDEBUG after them. No debug information: the
# package's binaries are stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build_dir" -G Ninja "${compiler_cache_options[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags -Wl,-Map=$build_dir/core-module.map" \
  -DMURMURLY_WHISPER_PREFIX="$whisper_prefix" \
  -DMURMURLY_BUILD_TESTS=OFF -DMURMURLY_BUILD_BENCH=OFF \
  -DMURMURLY_DEB_PACKAGE=ON \
  "$@"
cmake --build "$build_dir" -j "$jobs"

# A fresh package each time: CPack would otherwise leave an older one beside it.
rm -rf "$build_dir/package"
(cd "$build_dir" && cpack --config CPackConfig.cmake >cpack.log 2>&1) ||
  { cat "$build_dir/cpack.log" >&2; echo "package: cpack failed" >&2; exit 1; }
shopt -s nullglob
debs=("$build_dir"/package/murmurly_*.deb)
((${#debs[@]} == 1)) || { echo "package: cpack made ${#debs[@]} packages in $build_dir/package" >&2; exit 1; }
echo "package: built ${debs[0]}"
echo "${debs[0]}"
