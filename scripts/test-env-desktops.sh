# shellcheck shell=bash
# Real GNOME and KDE Plasma desktops for the private test session, sourced by
# scripts/with-test-env.sh (which provides $state, log, require and
# started_pids).
#
# Each desktop runs headless beside the X display and sway, with everything a
# user's session has that Murmurly talks to: a session bus of its own (the
# desktop's services are activated there, as on a real desktop), an unlocked
# keyring on it before anything else, the compositor with Xwayland and a
# keyboard on its seat, and xdg-desktop-portal with the desktop's own backend.
#   GNOME  gnome-shell --headless (mutter 43) + xdg-desktop-portal-gnome
#   KDE    kwin_wayland --virtual (5.27)      + xdg-desktop-portal-kde
# Both start in the background while the other tests run; a desktop that
# cannot start says why in its folder and the tests that need it skip.
#
# Tests reach a desktop through $MURMURLY_TEST_<GNOME|KDE>_DIR:
#   env      KEY=VALUE lines: the environment of a program in that desktop
#   ready    exists once the desktop is up
#   failed   exists, with the reason, when it could not start
#   logs/    the desktop's own output
# (tests/fixtures/real_desktop.h reads them). The session's sound server is
# theirs too: one microphone for every desktop.
#
# MURMURLY_TEST_DESKTOPS lists the desktops to start ("gnome kde", the
# default; "" for none).

desktop_tools="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/desktop-tools"
export MURMURLY_TEST_DESKTOP_TOOLS=$desktop_tools

# Every process whose environment names the desktop's session bus or its
# runtime folder: the services the bus activated, and the Xwayland the
# compositor started, are not our children.
desktop_processes() {
  local dir=$1 p
  for p in /proc/[0-9]*; do
    grep -qzsE "^(DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus,.*|XDG_RUNTIME_DIR=$dir/run)\$" "$p/environ" &&
      echo "${p#/proc/}"
  done
  true
}

stop_real_desktop() {
  local dir=$1 pid
  [[ -d $dir ]] || return 0
  for pid in $(tac "$dir/pids" 2>/dev/null) $(desktop_processes "$dir"); do
    kill -TERM "$pid" 2>/dev/null || true
  done
  sleep 0.5
  for pid in $(cat "$dir/pids" 2>/dev/null) $(desktop_processes "$dir"); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  mountpoint -q "$dir/run/doc" 2>/dev/null && fusermount3 -u "$dir/run/doc" 2>/dev/null
  # mutter leaves its X display's lock and socket behind when it is stopped.
  local lock display
  for lock in /tmp/.X*-lock; do
    [[ -f $lock ]] || continue
    display=${lock#/tmp/.X}
    display=${display%-lock}
    grep -qx "$display" "$dir/x-displays" 2>/dev/null && rm -f "$lock" "/tmp/.X11-unix/X$display"
  done
  return 0
}

# desktop_wait <dir> <seconds> <what> <command...>
desktop_wait() {
  local dir=$1 seconds=$2 what=$3
  shift 3
  for _ in $(seq $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "timed out waiting for $what" >"$dir/failed"
  return 1
}

desktop_spawn() {  # desktop_spawn <dir> <log name> <command...>: in the background, remembered
  local dir=$1 name=$2
  shift 2
  "$@" >"$dir/logs/$name.log" 2>&1 &
  echo $! >>"$dir/pids"
}

# The desktop's session bus, with the environment its activated services get.
desktop_bus() {
  local dir=$1 info
  info=$(dbus-daemon --session --address="unix:path=$dir/run/bus" --fork --print-address=1 --print-pid=1 \
    2>"$dir/logs/dbus.log") || { echo "its session bus did not start" >"$dir/failed"; return 1; }
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$info")
  sed -n 2p <<<"$info" >>"$dir/pids"
  # First on the bus, unlocked: a portal would otherwise start a locked one.
  printf 'murmurly-test' | desktop_spawn "$dir" keyring gnome-keyring-daemon --foreground --unlock --components=secrets
  desktop_wait "$dir" 20 "the keyring" gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
    -m org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Service Collections
}

desktop_portal() {
  local dir=$1
  dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    ${QT_QPA_PLATFORM:+QT_QPA_PLATFORM} ${KDE_FULL_SESSION:+KDE_FULL_SESSION} ${XDG_DESKTOP_PORTAL_DIR:+XDG_DESKTOP_PORTAL_DIR} \
    >>"$dir/logs/dbus.log" 2>&1
  desktop_spawn "$dir" xdg-desktop-portal /usr/libexec/xdg-desktop-portal
  desktop_wait "$dir" 30 "the desktop portal" gdbus call --session -d org.freedesktop.portal.Desktop \
    -o /org/freedesktop/portal/desktop -m org.freedesktop.DBus.Properties.Get org.freedesktop.portal.RemoteDesktop version
}

desktop_write_env() {
  local dir=$1 name
  echo "up after $SECONDS s" >>"$dir/logs/start.log"
  for name in DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP \
    XDG_SESSION_TYPE XDG_SESSION_DESKTOP KDE_FULL_SESSION KDE_SESSION_VERSION; do
    [[ -n ${!name:-} ]] && printf '%s=%s\n' "$name" "${!name}"
  done >"$dir/env"
  touch "$dir/ready"
}

run_gnome() {
  local dir=$1 system_bus
  export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-gnome
  desktop_bus "$dir" || return 1
  # gnome-shell stops at start-up without a system bus: an empty one of its own.
  system_bus=$(dbus-daemon --session --address="unix:path=$dir/run/system_bus" --fork --print-address=1 \
    --print-pid=1) || { echo "its system bus did not start" >"$dir/failed"; return 1; }
  sed -n 2p <<<"$system_bus" >>"$dir/pids"
  DBUS_SYSTEM_BUS_ADDRESS=$(sed -n 1p <<<"$system_bus") desktop_spawn "$dir" gnome-shell \
    gnome-shell --wayland --headless --virtual-monitor 1280x800 --wayland-display "$WAYLAND_DISPLAY"
  desktop_wait "$dir" 60 "gnome-shell" test -S "$dir/run/$WAYLAND_DISPLAY" || return 1
  desktop_wait "$dir" 60 "gnome-shell's Xwayland" grep -q "Using public X11 display" "$dir/logs/gnome-shell.log" ||
    return 1
  desktop_wait "$dir" 90 "gnome-shell's start" grep -q "GNOME Shell started" "$dir/logs/gnome-shell.log" || return 1
  export DISPLAY XAUTHORITY
  DISPLAY=$(grep -o "Using public X11 display :[0-9]*" "$dir/logs/gnome-shell.log" | grep -o ":[0-9]*" | head -n 1)
  echo "${DISPLAY#:}" >>"$dir/x-displays"
  XAUTHORITY=$(compgen -G "$dir/run/.mutter-Xwaylandauth.*" | head -n 1)
  # The seat's keyboard, kept for the whole session; the shell starts in the
  # Activities overview, which holds the focus until Escape.
  desktop_spawn "$dir" seat-keyboard /usr/bin/python3 "$desktop_tools/mutter_keyboard.py" --hold Shift_L
  desktop_wait "$dir" 40 "the seat's keyboard" grep -q holding "$dir/logs/seat-keyboard.log" || return 1
  /usr/bin/python3 "$desktop_tools/mutter_keyboard.py" Escape >"$dir/logs/leave-overview.log" 2>&1 ||
    { echo "could not leave the overview" >"$dir/failed"; return 1; }
  # A GNOME install has no KDE portal; with it installed, the portal would
  # take KDE's GlobalShortcuts for GNOME.
  export XDG_DESKTOP_PORTAL_DIR=$dir/portals
  mkdir -p "$XDG_DESKTOP_PORTAL_DIR"
  local portal
  for portal in /usr/share/xdg-desktop-portal/portals/*.portal; do
    [[ $portal == */kde.portal ]] || ln -sf "$portal" "$XDG_DESKTOP_PORTAL_DIR/"
  done
  desktop_portal "$dir" || return 1
  unset XDG_DESKTOP_PORTAL_DIR
  desktop_write_env "$dir"
}

run_kde() {
  local dir=$1
  export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-kde
  export KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 QT_QPA_PLATFORM=wayland KWIN_COMPOSE=Q
  printf '[Layout]\nLayoutList=us\nUse=true\n' >"$XDG_CONFIG_HOME/kxkbrc"
  desktop_bus "$dir" || return 1
  # The packaged kwin_wayland carries a file capability that a container may
  # not grant ("Operation not permitted"); a plain copy runs.
  cp /usr/bin/kwin_wayland "$dir/kwin_wayland"
  desktop_spawn "$dir" kwin "$dir/kwin_wayland" --virtual --xwayland --width 1280 --height 800 --no-lockscreen \
    --socket "$WAYLAND_DISPLAY" "/bin/sh -c 'echo \$DISPLAY >$dir/x-display; env | grep ^XAUTHORITY= >$dir/x-auth; exec sleep 2147483647'"
  desktop_wait "$dir" 60 "kwin_wayland" test -S "$dir/run/$WAYLAND_DISPLAY" || return 1
  desktop_wait "$dir" 60 "kwin's Xwayland" test -s "$dir/x-display" || return 1
  export DISPLAY XAUTHORITY
  DISPLAY=$(cat "$dir/x-display")
  XAUTHORITY=$(sed -n 's/^XAUTHORITY=//p' "$dir/x-auth")
  [[ -n $XAUTHORITY ]] || unset XAUTHORITY
  desktop_spawn "$dir" xdg-desktop-portal-kde /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
  desktop_wait "$dir" 30 "the KDE portal" gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.GetNameOwner org.freedesktop.impl.portal.desktop.kde || return 1
  desktop_portal "$dir" || return 1
  desktop_write_env "$dir"
}

# start_real_desktop gnome|kde: starts it in the background.
start_real_desktop() {
  local desktop=$1 dir="$state/$1"
  mkdir -p "$dir/run" "$dir/home" "$dir/logs"
  chmod 700 "$dir/run"
  : >"$dir/pids"
  local upper=${desktop^^}
  export "MURMURLY_TEST_${upper}_DIR=$dir"
  (
    # Its own home and runtime folder; its dialogs must be reachable through
    # the accessibility bus, which the rest of the session leaves out.
    unset NO_AT_BRIDGE GDK_BACKEND DISPLAY WAYLAND_DISPLAY
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run"
    export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
    export LIBGL_ALWAYS_SOFTWARE=1
    "run_$desktop" "$dir" || { [[ -f $dir/failed ]] || echo "it did not start" >"$dir/failed"; }
  ) </dev/null >"$dir/logs/start.log" 2>&1 &
  started_pids+=($!)
}

start_real_desktops() {
  local desktop
  for desktop in ${MURMURLY_TEST_DESKTOPS-gnome kde}; do
    case $desktop in
      gnome) command -v gnome-shell >/dev/null || { log "no gnome-shell: the GNOME tests skip"; continue; } ;;
      kde) command -v kwin_wayland >/dev/null || { log "no kwin_wayland: the KDE tests skip"; continue; } ;;
      *) log "unknown desktop '$desktop' in MURMURLY_TEST_DESKTOPS"; continue ;;
    esac
    # Xwayland needs a world-writable socket folder; mutter would make it 0755.
    [[ -d /tmp/.X11-unix ]] || install -d -m 1777 /tmp/.X11-unix
    start_real_desktop "$desktop"
  done
}

stop_real_desktops() {
  local desktop
  for desktop in gnome kde; do stop_real_desktop "$state/$desktop"; done
}
