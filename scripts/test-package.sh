#!/usr/bin/env bash
# The Debian package's tests, on a Debian 12 machine as root:
#   1. builds the package (scripts/package.sh) from trees with a stray file
#      in the folders the install rules read, and checks that it holds
#      exactly what the install rules name, with its dependencies computed
#      from the binaries;
#   2. validates it as Debian and the desktops do: lintian (no error; every
#      warning listed in the README), desktop-file-validate and appstreamcli
#      validate --no-net on what it installs;
#   3. installs, runs, upgrades and purges it on a bare Debian 12 system
#      (tests/package/bare_system.sh).
#
# Usage: scripts/test-package.sh [--no-bare-system]
# MURMURLY_BUILD_DIR (the test build tree for the test tools, default build)
# and the variables of scripts/package.sh and tests/package/bare_system.sh
# adjust it.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"
export MURMURLY_BUILD_DIR=${MURMURLY_BUILD_DIR:-build}
release_dir=${MURMURLY_PACKAGE_BUILD_DIR:-build-release}
[[ $release_dir = /* ]] || release_dir="$repo_root/$release_dir"
bare_system=1
[[ ${1:-} == --no-bare-system ]] && bare_system=0

fail() {
  echo "test-package: FAILED: $*" >&2
  exit 1
}
started=$SECONDS

# --- 1. The package, built with stray files about.
stray_name=murmurly-stray-file
strays=(data/$stray_name.txt data/icons/$stray_name.png data/man/$stray_name.1
  "$release_dir/$stray_name" "$release_dir/src/$stray_name.so" "$release_dir/data/$stray_name.txt")
remove_strays() { rm -f "${strays[@]}"; }
trap remove_strays EXIT
for stray in "${strays[@]}"; do
  mkdir -p "$(dirname "$stray")"
  echo "not part of Murmurly" >"$stray"
done
deb=$(bash scripts/package.sh | tail -n 1)
[[ -f $deb ]] || fail "scripts/package.sh made no package"
remove_strays
echo "test-package: package built in $((SECONDS - started)) s: $deb"

work=$(mktemp -d)
trap 'remove_strays; rm -rf "$work"' EXIT

# Exactly what the install rules name: the package's files are those of an
# install of the release tree.
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort >"$work/package-paths"
DESTDIR="$work/install" cmake --install "$release_dir" >/dev/null
(cd "$work/install" && find . -mindepth 1 | sed 's|^\.||') | sort >"$work/install-paths"
! grep -q "$stray_name" "$work/package-paths" || fail "the package carries a stray file: $(grep "$stray_name" "$work/package-paths")"
diff -u "$work/install-paths" "$work/package-paths" >"$work/paths.diff" ||
  fail "the package holds other files than the install rules name:$(echo; cat "$work/paths.diff")"

# The core module in the package's own folder, nothing on the system's
# library path.
arch_dir=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
grep -qx "/usr/lib/$arch_dir/murmurly/murmurly-core.so" "$work/package-paths" ||
  fail "the core module is not in /usr/lib/$arch_dir/murmurly/"
on_library_path=$(grep -E "^/usr/lib/($arch_dir/)?[^/]+\.so(\.|$)" "$work/package-paths" || true)
[[ -z $on_library_path ]] || fail "the package puts libraries on the system's library path: $on_library_path"

# The version comes from CMakeLists.txt alone.
version=$(sed -n 's/^project(murmurly VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] ||
  fail "the package's version $(dpkg-deb -f "$deb" Version) is not the project's $version"
! grep -q '"version"' ui/package.json || fail "ui/package.json gives a version of its own; CMakeLists.txt holds it"

# Dependencies from the binaries; nothing that only builds.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libsqlite3-0 libsecret-1-0 libpulse0 libc6; do
  grep -q "\b$library\b" <<<"$depends" || fail "Depends lacks $library: $depends"
done
if grep -Eq -- '-dev\b|\b(cmake|ninja-build|gcc|g\+\+|nodejs|npm|pkg-config)\b' <<<"$depends"; then
  fail "Depends names what only builds: $depends"
fi
echo "test-package: contents, version and dependencies as the install rules and binaries say"

# --- 2. As Debian and the desktops validate it.
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/dev.murmurly.app.desktop" ||
  fail "desktop-file-validate rejects the desktop entry"
appstreamcli validate --no-net --explain "$work/root/usr/share/metainfo/dev.murmurly.app.metainfo.xml" ||
  fail "appstreamcli rejects the metainfo"
appstreamcli validate-tree --no-net "$work/root" || fail "appstreamcli rejects the installed tree"
# The README lists every lintian warning that stays, with its reason.
lintian --fail-on error --display-level '>=warning' "$deb" \
  >"$work/lintian.txt" 2>&1 || { cat "$work/lintian.txt" >&2; fail "lintian reports errors"; }
cat "$work/lintian.txt"
unlisted=$(sed -n 's/^W: murmurly: \([a-z0-9-]*\).*/\1/p' "$work/lintian.txt" | sort -u |
  while read -r tag; do grep -q "\`$tag\`" README.md || echo "$tag"; done)
[[ -z $unlisted ]] || fail "lintian warnings not listed in the README: $unlisted"
echo "test-package: lintian, desktop-file-validate and appstreamcli pass"

# --- 3. On a bare system.
if ((bare_system)); then
  MURMURLY_BUILD_TARGETS="murmurly_window_watch make_test_model" bash scripts/build.sh >/dev/null
  # It starts its own test session, after making its root.
  bash tests/package/bare_system.sh "$deb"
fi
echo "test-package: passed in $((SECONDS - started)) s"
