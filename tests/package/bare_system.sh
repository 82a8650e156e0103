#!/usr/bin/env bash
# The Debian package on a bare Debian 12 system that has never seen the
# source tree: a minimal root made by debootstrap from the Debian archive,
# where the package is installed with apt (pulling its dependencies), used,
# upgraded and purged. Run by scripts/test-package.sh; on its own:
#
#   tests/package/bare_system.sh PACKAGE.deb
#
# Needs root (debootstrap, chroot, mounts in a mount namespace of its own),
# and runs in a session of scripts/with-test-env.sh (for its X display); the
# test tools of the build tree
# (MURMURLY_BUILD_DIR, default build: make_test_model, murmurly_window_watch)
# and, for the start-up comparison, the release tree the package was made from
# (MURMURLY_PACKAGE_BUILD_DIR, default build-release).
#
# The root (with its package lists) and every .deb apt fetched are cached in
# MURMURLY_PACKAGE_TEST_CACHE (default ~/.cache/murmurly-package-test), so a
# second run fetches nothing; the root is made again once it is 7 days old,
# or with MURMURLY_PACKAGE_TEST_REFRESH=1. MURMURLY_DEBIAN_MIRROR (default
# http://deb.debian.org/debian) and MURMURLY_PACKAGE_TEST_STARTS (starts of
# each program for the start-up comparison, default 5) adjust it. Figures go
# to standard output and to <build>/test-artifacts/package/, with the
# screenshot of the first window.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
readonly suite=bookworm
readonly user=murmurly-user
readonly cache_max_age_days=7

log() { echo "bare-system: $*"; }
die() {
  echo "bare-system: FAILED: $*" >&2
  exit 1
}

# ---------------------------------------------------------------------------
# Outside: the cached root, a copy of it for this run, and the run itself in
# a mount namespace of its own, so that no mount it makes can outlive it or
# be seen by the rest of the machine, and the copy is removed with plain
# files only.
# ---------------------------------------------------------------------------

cache_root() {
  local cache=$1 arch=$2 mirror=$3
  local base="$cache/$suite-$arch-minbase.tar"
  if [[ -f $base && ${MURMURLY_PACKAGE_TEST_REFRESH:-0} != 1 ]] &&
    [[ -z $(find "$base" -mtime +"$cache_max_age_days") ]]; then
    echo "$base"
    return
  fi
  log "making a minimal $suite root with debootstrap from $mirror (kept in $base)" >&2
  local work
  work=$(mktemp -d /var/tmp/murmurly-debootstrap.XXXXXX)
  # debootstrap mounts nothing with --variant=minbase outside its chroot's
  # /proc and /sys, and unmounts those itself.
  if ! debootstrap --variant=minbase --arch="$arch" --cache-dir="$cache/debootstrap" \
    "$suite" "$work/root" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log" >&2
    rm -rf --one-file-system "$work"
    die "debootstrap failed (log: $cache/debootstrap.log)"
  fi
  # The updates a user of Debian 12 gets, so that the package's dependencies
  # resolve as they would on an up-to-date system.
  cat >"$work/root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb ${mirror%/debian}/debian-security $suite-security main
EOF
  # The package lists go into the cache with the root: a second run needs no
  # network at all.
  chroot "$work/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin apt-get update -qq ||
    { rm -rf --one-file-system "$work"; die "apt-get update failed in the new root"; }
  tar -C "$work/root" -cf "$base.partial" .
  mv "$base.partial" "$base"
  rm -rf --one-file-system "$work"
  echo "$base"
}

outside() {
  local deb=$1
  [[ -f $deb ]] || die "no package at $deb"
  [[ $(id -u) == 0 ]] || die "needs root (debootstrap, chroot and mounts)"
  for tool in debootstrap unshare chroot dpkg-deb python3 espeak-ng dbus-daemon desktop-file-validate; do
    command -v "$tool" >/dev/null || die "'$tool' is missing; run scripts/install-deps.sh"
  done
  # Named before the test session, which gives its programs a home of its own.
  export MURMURLY_PACKAGE_TEST_CACHE=${MURMURLY_PACKAGE_TEST_CACHE:-$HOME/.cache/murmurly-package-test}
  local cache=$MURMURLY_PACKAGE_TEST_CACHE
  local mirror=${MURMURLY_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  local arch
  arch=$(dpkg-deb -f "$deb" Architecture)
  mkdir -p "$cache/debootstrap" "$cache/archives/partial"
  export MURMURLY_BARE_STARTED=$EPOCHSECONDS
  local base
  base=$(cache_root "$cache" "$arch" "$mirror")
  exec bash "$repo_root/scripts/with-test-env.sh" bash "${BASH_SOURCE[0]}" --session "$deb" "$base"
}

# In the test session: a copy of the cached root for this run, used in a
# mount namespace of its own, then removed as plain files.
session() {
  local deb=$1 base=$2
  SECONDS=$((EPOCHSECONDS - ${MURMURLY_BARE_STARTED:-$EPOCHSECONDS}))
  [[ -n ${DISPLAY:-} ]] || die "the test session has no X display"
  local root
  root=$(mktemp -d /var/tmp/murmurly-bare.XXXXXX)
  # The namespace's mounts are never visible here: the copy is plain files
  # whenever this shell removes it (the path is fixed now: `root` is local).
  # shellcheck disable=SC2064
  trap "rm -rf --one-file-system '$root'" EXIT
  tar -C "$root" -xf "$base"
  log "root ready after $SECONDS s: $root"
  local status=0
  unshare --mount --propagation private -- \
    env MURMURLY_BARE_ROOT="$root" MURMURLY_BARE_CACHE="$MURMURLY_PACKAGE_TEST_CACHE" \
    bash "${BASH_SOURCE[0]}" --inside "$deb" || status=$?
  log "whole run: $SECONDS s"
  return "$status"
}

# ---------------------------------------------------------------------------
# Inside the mount namespace.
# ---------------------------------------------------------------------------

root=${MURMURLY_BARE_ROOT:-}
started_pids=()
stop_started() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
}

mount_root() {
  local cache=$1
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  mkdir -p "$root/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives"
  # No service of a package starts inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
}

# A command as root inside the bare system, with nothing of this environment.
in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# apt-get in the bare system. The root is thrown away after the run: dpkg
# need not wait for each file to reach the disk.
apt_in_root() {
  in_root apt-get -o Dpkg::Options::=--force-unsafe-io "$@"
}

# A command as the user, in the user's session: the display, a session bus,
# and service addresses that lead nowhere (no test contacts the real model
# host or cloud service).
user_home=/home/$user
session_bus=""
as_user() {
  as_user_in "$user_home" "$@"
}
as_user_in() {
  local home=$1
  shift
  chroot --userspec="$user_uid:$user_gid" "$root" env -i PATH=/usr/bin:/bin HOME="$home" USER="$user" LANG=C.UTF-8 \
    DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="/run/user/$user_uid" DBUS_SESSION_BUS_ADDRESS="$session_bus" \
    HOLLOWPEAK_API_BASE=http://127.0.0.1:9 MURMURLY_MODEL_BASE=http://127.0.0.1:9 "$@"
}

# The last line a murmurly-ctl call printed (its result).
result_of() { tail -n 1 <<<"$1"; }

# A Python expression over the JSON value `v`: json VALUE EXPRESSION.
json() { python3 -c "import json, sys; v = json.loads(sys.argv[1]); print($2)" "$1"; }

# What is on the root's disk, one line per file: type and path. Mounts and
# the places a run writes to by itself (temporary files, the user's home,
# the package cache) are left out.
file_list() {
  (cd "$root" && find . \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
    -o -path ./var/tmp -o -path ./home -o -path ./var/cache/apt/archives \) -prune -o -printf '%y %p\n' |
    sed 's|^\(.\) \.|\1 |' | sort)
}

# Checksums of every file below the user's folders that removal must not touch.
user_data_digest() {
  (cd "$root$user_home" && find .config/dev.murmurly.app .config/autostart -type f ! -name '*-wal' ! -name '*-shm' \
    -print0 2>/dev/null | sort -z | xargs -0 -r sha256sum)
}

artifacts=""
figure() {
  echo "figure: $*"
  echo "$*" >>"$artifacts/figures.txt"
}

start_session_bus() {
  local info
  info=$(as_user dbus-daemon --session --fork --print-address=1 --print-pid=1) ||
    die "the bare system's dbus-daemon did not start a session bus"
  session_bus=$(sed -n 1p <<<"$info")
  started_pids+=("$(sed -n 2p <<<"$info")")
}

# The program the installed desktop entry starts: its Exec line without
# field codes (the menu would add files or addresses there).
exec_line() {
  local line
  line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/dev.murmurly.app.desktop" | head -n 1)
  [[ -n $line ]] || die "the installed desktop entry has no Exec line"
  sed 's/ %[fFuUdDnNickvm]//g' <<<"$line"
}

# Waits for the first window of the program started at `since` (from
# `date +%s%N`); its time in window_ms, the watcher's other lines in
# watch_report. Extra arguments go to the watcher.
window_ms=""
watch_report=""
wait_for_window() {
  local since=$1 log=$2
  shift 2
  watch_report=$("$watch" --title Murmurly --since "$since" --timeout 90 "$@") ||
    die "the program's first window did not show as expected (its output: $log)"
  window_ms=$(sed -n 's/^first_window_ms //p' <<<"$watch_report")
}

# Starts the installed program as the desktop entry says, in `home`, and
# waits for its first window; the program keeps running (its pid in app_pid).
app_pid=""
start_installed() {
  local home=$1
  shift
  local exec since
  exec=$(exec_line)
  since=$(date +%s%N)
  # shellcheck disable=SC2086 # the Exec line's words, as a launcher splits them
  as_user_in "$home" $exec >>"$artifacts/installed-app.log" 2>&1 &
  app_pid=$!
  started_pids+=("$app_pid")
  wait_for_window "$since" "$artifacts/installed-app.log" "$@"
}

quit_installed() {
  local home=$1
  as_user_in "$home" murmurly-ctl quit || die "murmurly-ctl quit failed"
  for _ in $(seq 200); do kill -0 "$app_pid" 2>/dev/null || return 0; sleep 0.1; done
  die "the installed program did not quit within 20 s"
}

# The same start from the release tree the package was made from, on this
# machine, in a home of its own.
start_build_tree() {
  local home=$1 program=$2 bus=$3
  local since
  since=$(date +%s%N)
  env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$bus" \
    XDG_RUNTIME_DIR="$home/run" HOLLOWPEAK_API_BASE=http://127.0.0.1:9 MURMURLY_MODEL_BASE=http://127.0.0.1:9 \
    "$program" >>"$artifacts/build-tree-app.log" 2>&1 &
  app_pid=$!
  started_pids+=("$app_pid")
  wait_for_window "$since" "$artifacts/build-tree-app.log"
  env -i HOME="$home" DBUS_SESSION_BUS_ADDRESS="$bus" "$(dirname "$program")/murmurly-ctl" quit ||
    die "the build tree's murmurly-ctl quit failed"
  for _ in $(seq 200); do kill -0 "$app_pid" 2>/dev/null || return 0; sleep 0.1; done
  die "the build tree's program did not quit within 20 s"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# What apt would install for `apt-get install ARGS...` in the bare system,
# one "name=version" a line.
planned_packages() {
  in_root apt-get install -s "$@" | sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p'
}

# Download and installed size of a set of packages (planned_packages), split
# into the package itself, what WebKitGTK brings by itself (`webkit`, the
# same form) and the rest.
report_sizes() {
  local what=$1 planned=$2 webkit=$3
  local others
  mapfile -t others < <(grep -v '^murmurly=' <<<"$planned")
  in_root apt-cache show --no-all-versions "${others[@]}" |
    awk '/^Package:/ { p = $2 } /^Installed-Size:/ { i = $2 } /^Size:/ { s = $2 } /^$/ && p { print p, s, i; p = "" }' |
    python3 -c '
import os, sys
what, deb, webkit = sys.argv[1], sys.argv[2], set(l.split("=")[0] for l in sys.argv[3].split())
size = {"murmurly": (os.path.getsize(deb), int(sys.argv[4]) * 1024)}
for line in sys.stdin:
    name, download, installed = line.split()
    size[name] = (int(download), int(installed) * 1024)
groups = {"Murmurly": {"murmurly"}, "WebKitGTK and what it brings": set(size) & webkit - {"murmurly"}}
groups["the rest"] = set(size) - groups["Murmurly"] - groups["WebKitGTK and what it brings"]
total = [sum(v[k] for v in size.values()) for k in (0, 1)]
print(f"{what}: {len(size)} packages, download {total[0] / 1e6:.1f} MB, installed {total[1] / 1e6:.1f} MB")
for name, members in groups.items():
    d, i = (sum(size[p][k] for p in members) for k in (0, 1))
    print(f"  {name}: {len(members)} packages, download {d / 1e6:.1f} MB ({100 * d / total[0]:.1f} %),"
          f" installed {i / 1e6:.1f} MB ({100 * i / total[1]:.1f} %)")
' "$what" "$deb" "$webkit" "$(dpkg-deb -f "$deb" Installed-Size)"
}

inside() {
  deb=$1
  [[ -n $root && -d $root ]] || die "no root given"
  trap stop_started EXIT
  local build_dir=${MURMURLY_BUILD_DIR:-build}
  [[ $build_dir = /* ]] || build_dir="$repo_root/$build_dir"
  local release_dir=${MURMURLY_PACKAGE_BUILD_DIR:-build-release}
  [[ $release_dir = /* ]] || release_dir="$repo_root/$release_dir"
  watch="$build_dir/tests/package/murmurly_window_watch"
  local make_model="$build_dir/tools/make_test_model"
  for tool in "$watch" "$make_model" "$release_dir/src/murmurly" "$release_dir/src/murmurly-ctl"; do
    [[ -x $tool ]] || die "$tool is not built"
  done
  artifacts="$build_dir/test-artifacts/package"
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  mount_root "$MURMURLY_BARE_CACHE"

  local version arch name
  version=$(dpkg-deb -f "$deb" Version)
  arch=$(dpkg-deb -f "$deb" Architecture)
  name=$(basename "$deb")
  mkdir -p "$root/var/tmp/packages"
  cp "$deb" "$root/var/tmp/packages/$name"

  # A newer build for the upgrade: the same files under a higher version
  # (dpkg replaces every file of the package either way).
  local newer_version="$version+upgrade1" newer_name
  newer_name="murmurly_${newer_version}_$arch.deb"
  local unpacked
  unpacked=$(mktemp -d)
  dpkg-deb --raw-extract "$deb" "$unpacked/pkg"
  sed -i "s/^Version: .*/Version: $newer_version/" "$unpacked/pkg/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz --build "$unpacked/pkg" "$root/var/tmp/packages/$newer_name" >/dev/null
  rm -rf "$unpacked"

  in_root useradd --create-home --shell /bin/sh "$user"
  user_uid=$(in_root id -u "$user")
  user_gid=$(in_root id -g "$user")
  mkdir -p "$root/run/user/$user_uid"
  in_root chown "$user:$user" "/run/user/$user_uid"
  chmod 700 "$root/run/user/$user_uid"

  # What a user's `apt-get install` would bring, with the recommendations of
  # every package it pulls in, and what the test installs: the package with
  # its dependencies and its own recommendations only. A library missing from
  # the package's dependencies cannot then hide behind another package's
  # recommendation, and the install takes half the packages.
  local own_recommends webkit everything installing
  own_recommends=$(dpkg-deb -f "$deb" Recommends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | grep -v '^$')
  webkit=$(planned_packages libwebkit2gtk-4.1-0)
  everything=$(planned_packages "/var/tmp/packages/$name")
  # shellcheck disable=SC2086 # one package name a word
  installing=$(planned_packages --no-install-recommends "/var/tmp/packages/$name" $own_recommends)
  report_sizes "apt-get install ./$name on this bare system" "$everything" "$webkit" | tee -a "$artifacts/figures.txt"
  report_sizes "installed by the test (no recommendations but the package's own)" "$installing" "$webkit" |
    tee -a "$artifacts/figures.txt"

  # --- Install: apt resolves and fetches the dependencies.
  log "apt-get install --no-install-recommends ./$name $(echo $own_recommends)"
  local t0=$SECONDS
  # shellcheck disable=SC2086
  apt_in_root install -y --no-install-recommends "/var/tmp/packages/$name" $own_recommends \
    >"$artifacts/apt-install.log" 2>&1 ||
    { tail -n 30 "$artifacts/apt-install.log" >&2; die "apt-get install failed (log: $artifacts/apt-install.log)"; }
  figure "apt-get install: $((SECONDS - t0)) s ($(grep -m1 '^Need to get' "$artifacts/apt-install.log" || echo 'nothing to fetch'))"
  in_root dpkg -L murmurly | sort >"$artifacts/package-files.txt"
  file_list >"$artifacts/files-installed.txt"
  [[ -x $root/usr/bin/dbus-daemon ]] ||
    die "the package's dependencies and recommendations brought no session bus (dbus-daemon)"

  start_session_bus
  # The user's keyring, unlocked, before anything asks the bus for a Secret
  # Service: one started on demand would be locked, and asking it would wait
  # for a password prompt nobody answers.
  [[ -x $root/usr/bin/gnome-keyring-daemon ]] ||
    die "the package's recommendations brought no Secret Service (gnome-keyring)"
  printf 'bare-system' | as_user gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$artifacts/keyring.log" 2>&1 &
  started_pids+=($!)

  # --- The models, from the installed murmurly-ctl and its core module.
  local out count
  out=$(as_user murmurly-ctl call list_models) || die "murmurly-ctl call list_models failed: $out"
  count=$(json "$(result_of "$out")" 'len(v)')
  [[ $count == 9 ]] || die "murmurly-ctl call list_models listed $count models, not 9"
  log "murmurly-ctl call list_models: 9 models"

  # --- The first window, started from the desktop entry's Exec line, next
  # to the same start from the build tree, each in a fresh home. The first
  # start of each is the one a user meets after installing; it also starts
  # the bus's services, so the comparison is over the starts after it.
  local starts=${MURMURLY_PACKAGE_TEST_STARTS:-5} installed_ms=() tree_ms=() i
  local host_home host_bus_info host_bus
  host_home=$(mktemp -d)
  # The build tree's program gets a session bus as a desktop's is, starting
  # services on demand: both programs then meet a running desktop portal
  # after their first start. (On a build machine with portal backends for
  # desktops that are not running, that first start waits 25 s for them.)
  host_bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  host_bus=$(sed -n 1p <<<"$host_bus_info")
  started_pids+=("$(sed -n 2p <<<"$host_bus_info")")
  time_installed() {
    local home="$user_home/start-$1"
    as_user mkdir -p "$home"
    if (($1 == 0)); then
      start_installed "$home" --screenshot "$artifacts/first-window.png"
      log "first window of the installed program: $window_ms ms; kept as $artifacts/first-window.png" \
        "($(sed -n 's/^colours //p' <<<"$watch_report") colours in the window)"
    else
      start_installed "$home"
    fi
    installed_ms+=("$window_ms")
    quit_installed "$home"
  }
  time_build_tree() {
    mkdir -p "$host_home/$1/run"
    chmod 700 "$host_home/$1/run"
    start_build_tree "$host_home/$1" "$release_dir/src/murmurly" "$host_bus"
    tree_ms+=("$window_ms")
  }
  # Each goes first in every other round, so that neither always meets the
  # machine as the other left it.
  for i in $(seq 0 "$starts"); do
    if ((i % 2 == 0)); then
      time_installed "$i"
      time_build_tree "$i"
    else
      time_build_tree "$i"
      time_installed "$i"
    fi
    log "start $i: installed ${installed_ms[-1]} ms, build tree ${tree_ms[-1]} ms"
  done
  rm -rf "$host_home"
  figure "first start after the install: installed ${installed_ms[0]} ms, build tree ${tree_ms[0]} ms"
  local installed_median tree_median
  installed_median=$(printf '%s\n' "${installed_ms[@]:1}" | median)
  tree_median=$(printf '%s\n' "${tree_ms[@]:1}" | median)
  figure "first window, median of the $starts starts after: installed $installed_median ms," \
    "build tree $tree_median ms, ratio $(python3 -c "print(f'{$installed_median / $tree_median:.2f}')")"

  # --- A recording transcribed with a test model in the user's model folder.
  local models="$user_home/.config/dev.murmurly.app/models"
  as_user mkdir -p "$models"
  "$make_model" "$root$models/ggml-base.en.bin" --phrase " Murmurly from the package" >/dev/null
  espeak-ng -w "$root$user_home/speech.wav" "This is a short recording for the package test." 2>/dev/null
  in_root chown "$user:$user" "$models/ggml-base.en.bin" "$user_home/speech.wav"
  if ! as_user murmurly-ctl transcribe --help >/dev/null 2>&1; then
    log "SKIPPED the transcription: the installed murmurly-ctl has no transcribe verb (murmurly-ctl transcribe --help fails)"
  else
    out=$(as_user sh -c "cd $user_home && murmurly-ctl transcribe speech.wav") ||
      die "murmurly-ctl transcribe speech.wav failed: $out"
    grep -q "Murmurly from the package" <<<"$out" || die "murmurly-ctl transcribe printed '$out', not the model's phrase"
    log "murmurly-ctl transcribe speech.wav: $out"
  fi

  # --- The user's data: settings with launch at login, a dictionary entry,
  # the API key in the keyring, the model.
  local settings
  settings=$(result_of "$(as_user murmurly-ctl call get_settings)")
  settings=$(json "$settings" 'json.dumps({"settings": dict(v, launchAtLogin=True, hotkeyBinding="Ctrl+Alt+M")})')
  as_user murmurly-ctl call update_settings "$settings" >/dev/null || die "update_settings failed"
  as_user murmurly-ctl call upsert_entry '{"entry":{"id":"","spoken":"bare system","replacement":"Bare System","caseSensitive":false,"enabled":true,"updatedAt":""}}' >/dev/null ||
    die "upsert_entry failed"
  local keyed=""
  for _ in $(seq 50); do
    if out=$(printf '%s\n' 'set_api_key {"apiKey":"bare-system-key"}' | as_user timeout 10 murmurly-ctl run 2>&1) &&
      grep -q '"configured":true' <<<"$out"; then
      keyed=yes
      break
    fi
    sleep 0.2
  done
  [[ -n $keyed ]] || die "the API key could not be stored in the keyring: $out"

  local entry="$root$user_home/.config/autostart/dev.murmurly.app.desktop"
  [[ -f $entry ]] || die "launch at login wrote no autostart entry"
  grep -qx 'TryExec=/usr/bin/murmurly' "$entry" || die "the autostart entry has no TryExec=/usr/bin/murmurly: $(cat "$entry")"
  desktop-file-validate "$entry" || die "the autostart entry does not validate"
  cp "$entry" "$artifacts/autostart-entry.desktop"

  user_state() {
    echo "settings $(result_of "$(as_user murmurly-ctl call get_settings)")"
    echo "dictionary $(result_of "$(as_user murmurly-ctl call list_entries)")"
    echo "account $(result_of "$(as_user murmurly-ctl call auth_status)")"
    user_data_digest | grep -v 'murmurly.sqlite'
  }

  # --- Upgrade under a running instance.
  start_installed "$user_home"
  local state_before
  state_before=$(user_state)
  log "apt-get install ./$newer_name over the running instance"
  apt_in_root install -y "/var/tmp/packages/$newer_name" >"$artifacts/apt-upgrade.log" 2>&1 ||
    { tail -n 30 "$artifacts/apt-upgrade.log" >&2; die "the upgrade failed (log: $artifacts/apt-upgrade.log)"; }
  [[ $(in_root dpkg-query -W -f '${Version}' murmurly) == "$newer_version" ]] || die "the upgrade did not install $newer_version"
  kill -0 "$app_pid" 2>/dev/null || die "the running instance ended during the upgrade"
  out=$(as_user murmurly-ctl state) || die "the running instance does not answer after the upgrade: $out"
  as_user murmurly-ctl show || die "the running instance does not show its window after the upgrade"
  "$watch" --title Murmurly --since "$(date +%s%N)" --timeout 10 >/dev/null || die "the window is gone after the upgrade"
  [[ "$(user_state)" == "$state_before" ]] ||
    die "the upgrade changed the user's data: $(diff <(echo "$state_before") <(user_state))"
  quit_installed "$user_home"
  start_installed "$user_home"
  quit_installed "$user_home"
  log "upgrade: the running instance kept working, the user's data stayed, the restart showed the window"

  # --- Purge: nothing of the package stays; the user's data does.
  local digest_before
  digest_before=$(user_data_digest)
  apt_in_root purge -y murmurly >"$artifacts/apt-purge.log" 2>&1 ||
    { tail -n 30 "$artifacts/apt-purge.log" >&2; die "apt-get purge failed"; }
  file_list >"$artifacts/files-purged.txt"
  [[ "$(user_data_digest)" == "$digest_before" ]] || die "purging the package changed the user's data"
  [[ -f $entry ]] || die "purging the package removed the user's autostart entry"
  [[ ! -e $root/usr/bin/murmurly ]] || die "/usr/bin/murmurly is still there after the purge"
  check_purge "$artifacts/files-installed.txt" "$artifacts/files-purged.txt" "$artifacts/package-files.txt"
  log "purge: no file of the package left, the user's data untouched, the autostart entry's TryExec now fails"
  log "PASSED"
}

# Between the installed system and the purged one, exactly the package's own
# files went, and nothing came or went but the package manager's records.
check_purge() {
  local installed=$1 purged=$2 package_files=$3
  local records='^/var/(lib/dpkg|lib/apt|log|cache/apt|cache/debconf|cache/ldconfig)(/|$)|^/etc/ld\.so\.cache$'
  local gone came
  gone=$(comm -23 "$installed" "$purged" | cut -c3- | grep -Ev "$records" || true)
  came=$(comm -13 "$installed" "$purged" | cut -c3- | grep -Ev "$records" || true)
  [[ -z $came ]] || die "after the purge, new files outside the package manager's records: $came"
  local left=""
  while read -r path; do
    [[ -z $path || $path == /. ]] && continue
    [[ -e $root$path || -L $root$path ]] || continue
    # A folder stays when another package owns it too.
    if [[ -d $root$path && ! -L $root$path ]] && in_root dpkg-query -S "$path" >/dev/null 2>&1; then
      continue
    fi
    left+="$path "
  done <"$package_files"
  [[ -z $left ]] || die "files of the package left after the purge: $left"
  local not_ours
  not_ours=$(comm -23 <(sort -u <<<"$gone") <(sort -u "$package_files") | grep -v '^$' || true)
  [[ -z $not_ours ]] || die "the purge removed files that were not the package's: $not_ours"
}

case ${1:-} in
  --session)
    shift
    session "$@"
    ;;
  --inside)
    shift
    inside "$@"
    ;;
  -h | --help)
    sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    ;;
  '')
    die "usage: tests/package/bare_system.sh PACKAGE.deb"
    ;;
  *)
    outside "$(realpath "$1")"
    ;;
esac
