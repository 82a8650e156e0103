#!/usr/bin/env bash
# Runs a command inside a private, throw-away desktop session:
#   - Xvfb on a free display with openbox as window manager      (DISPLAY)
#   - a session bus with gnome-keyring's secret service, unlocked (DBUS_SESSION_BUS_ADDRESS)
#   - a PulseAudio server whose default source "murmurly_test_mic" hears
#     whatever is played into the sink "murmurly_test_sink"       (PULSE_SERVER)
#     (scripts/play-speech.sh speaks into it); the default sink
#     "murmurly_test_speaker" is heard by nobody
#   - sway, headless, with Xwayland: a Wayland desktop beside the X display,
#     used only by tests that ask for it (scripts/test-env-wayland.sh)
#   - real GNOME and KDE Plasma desktops, headless, each with its own session
#     bus, keyring and desktop portal, for the tests that ask for them
#     (scripts/test-env-desktops.sh; MURMURLY_TEST_DESKTOPS picks them)
#   - a fresh HOME and XDG directories, so the real user's files are never touched
#   - MURMURLY_TEST_ENV=1, and MURMURLY_TEST_ENV_DIR: the private state directory
# Nothing outside a temporary directory is used; everything started here is
# stopped again when the command ends, however it ends.
#
# Usage: scripts/with-test-env.sh <command> [args...]
# Set MURMURLY_TEST_X=0, MURMURLY_TEST_WAYLAND=0, MURMURLY_TEST_DBUS=0 or
# MURMURLY_TEST_AUDIO=0 to skip a component. The exit status is the command's.
# shellcheck disable=SC2317  # functions below run from traps and wait_for
set -euo pipefail

# shellcheck source=scripts/test-env-wayland.sh
source "$(dirname "${BASH_SOURCE[0]}")/test-env-wayland.sh"
# shellcheck source=scripts/test-env-desktops.sh
source "$(dirname "${BASH_SOURCE[0]}")/test-env-desktops.sh"

if (($# == 0)); then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

state=$(mktemp -d "${TMPDIR:-/tmp}/murmurly-test-env.XXXXXX")
started_pids=()

log() { echo "with-test-env: $*" >&2; }
fail() {
  log "$*"
  for file in "$state"/logs/*.log; do
    [[ -s $file ]] && { log "--- $(basename "$file")"; tail -n 20 "$file" >&2; }
  done
  exit 1
}

# A child that has exited stays a zombie until reaped; that is not running.
is_running() {
  local fields
  fields=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  fields=${fields##*) }
  [[ ${fields%% *} != Z ]]
}

stop_all() {
  local pid i
  stop_real_desktops
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    pid=${started_pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do is_running "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$state"
}
command_pid=""
# Bash runs traps only between commands, so the command runs in the
# background and a signal is passed on to it instead of waiting for it.
on_signal() {
  [[ -z $command_pid ]] || kill -TERM "$command_pid" 2>/dev/null || true
  exit "$1"
}
trap stop_all EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
trap 'on_signal 129' HUP

# wait_for <seconds> <description> <command...>: polls until the command succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "'$tool' is missing; run scripts/install-deps.sh"
  done
}

setup_home() {
  mkdir -p "$state"/{home,logs,runtime}
  chmod 700 "$state/runtime"
  export HOME="$state/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
  export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
  export XDG_RUNTIME_DIR="$state/runtime"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
  # Nothing from the caller's session may leak in.
  unset WAYLAND_DISPLAY SWAYSOCK XDG_SESSION_TYPE SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS PULSE_SERVER \
    PULSE_COOKIE GNOME_KEYRING_CONTROL SSH_AUTH_SOCK XAUTHORITY DISPLAY
  export GDK_BACKEND=x11
  # The accessibility bus would be activated on our private bus and outlive it.
  export NO_AT_BRIDGE=1
  export MURMURLY_TEST_ENV=1 MURMURLY_TEST_ENV_DIR="$state"
}

root_window_has_wm() {
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'
}

start_display() {
  require Xvfb openbox xprop xdpyinfo
  # -displayfd lets the server pick a free display itself: no race with
  # other runs choosing the same number.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
    3>"$state/display" >"$state/logs/xvfb.log" 2>&1 &
  started_pids+=($!)
  wait_for 20 "Xvfb" grep -q '[0-9]' "$state/display"
  DISPLAY=":$(tr -dc '0-9' <"$state/display")"
  export DISPLAY
  wait_for 20 "display $DISPLAY" xdpyinfo

  openbox --sm-disable >"$state/logs/openbox.log" 2>&1 &
  started_pids+=($!)
  wait_for 20 "openbox" root_window_has_wm
}

# The session bus starts programs only from a folder of its own: a program
# installed on the machine (a desktop portal, a keyring with a locked login
# collection, its password prompter) must never be started on it because a
# test asked for its name. What the session offers is started here, or by
# the tests themselves; the one program started on demand is dconf's, which
# keeps the session's GSettings in its private HOME.
write_bus_config() {
  mkdir -p "$state/bus-services"
  if [[ -x /usr/libexec/dconf-service ]]; then
    printf '[D-BUS Service]\nName=ca.desrt.dconf\nExec=/usr/libexec/dconf-service\n' \
      >"$state/bus-services/ca.desrt.dconf.service"
  fi
  cat >"$state/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$state/bus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}

# Each call has a time limit: a secret-tool that reaches the daemon while it is
# still starting can wait for an answer that never comes.
keyring_roundtrip() {
  printf 'murmurly' | timeout 5 secret-tool store --label='murmurly test env' murmurly-test-env probe &&
    [[ "$(timeout 5 secret-tool lookup murmurly-test-env probe)" == murmurly ]] &&
    timeout 5 secret-tool clear murmurly-test-env probe
}

start_session_bus() {
  require dbus-daemon gnome-keyring-daemon secret-tool
  local bus_info
  write_bus_config
  bus_info=$(dbus-daemon --config-file="$state/bus.conf" \
    --fork --print-address=1 --print-pid=1 2>"$state/logs/dbus.log") || fail "dbus-daemon did not start"
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_info")
  export DBUS_SESSION_BUS_ADDRESS
  started_pids+=("$(sed -n 2p <<<"$bus_info")")

  # --unlock with a password on stdin creates the "login" keyring (the
  # default collection) on first use and unlocks it, so no prompt ever shows.
  printf 'murmurly-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$state/logs/keyring.log" 2>&1 &
  started_pids+=($!)
  wait_for 20 "the unlocked keyring" keyring_roundtrip
}

start_sound_server() {
  require pulseaudio pactl
  local pulse_dir="$XDG_RUNTIME_DIR/pulse"
  mkdir -p "$pulse_dir" "$XDG_CONFIG_HOME/pulse"
  export PULSE_RUNTIME_PATH="$pulse_dir" PULSE_STATE_PATH="$state/pulse-state"
  export PULSE_SERVER="unix:$pulse_dir/native"
  # Clients must never start a server of their own next to this one.
  echo 'autospawn = no' >"$XDG_CONFIG_HOME/pulse/client.conf"

  # -n: none of the system's default.pa (no hardware, no desktop modules).
  # App sounds go to the separate default sink, so they never reach the mic.
  # (As root pulseaudio only warns; it refuses nothing without --system.)
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --disable-shm=yes --log-target=stderr \
    -L "module-native-protocol-unix socket=$pulse_dir/native auth-anonymous=1" \
    -L "module-null-sink sink_name=murmurly_test_sink sink_properties='device.description=\"Murmurly Test Voice\"'" \
    -L "module-null-sink sink_name=murmurly_test_speaker sink_properties='device.description=\"Murmurly Test Speaker\"'" \
    -L "module-remap-source source_name=murmurly_test_mic master=murmurly_test_sink.monitor source_properties='device.description=\"Murmurly Test Microphone\"'" \
    >"$state/logs/pulseaudio.log" 2>&1 &
  started_pids+=($!)
  wait_for 20 "PulseAudio" pactl info
  pactl set-default-source murmurly_test_mic
  pactl set-default-sink murmurly_test_speaker
  # A null sink left alone delivers audio in blocks of up to two seconds, so a
  # recording opened on the microphone would miss its first second. One
  # low-latency listener keeps the sink's blocks short for every later client.
  parec --latency-msec=20 -d murmurly_test_sink.monitor >/dev/null 2>>"$state/logs/parec.log" &
  started_pids+=($!)
}

setup_home
[[ ${MURMURLY_TEST_X:-1} == 1 ]] && start_display
[[ ${MURMURLY_TEST_DBUS:-1} == 1 ]] && start_session_bus
[[ ${MURMURLY_TEST_AUDIO:-1} == 1 ]] && start_sound_server
# Last: the commands its key bindings hand over run with the session's bus
# and sound server.
[[ ${MURMURLY_TEST_WAYLAND:-1} == 1 ]] && start_wayland_session
# Real GNOME and KDE desktops, each on a session bus of its own; they start
# in the background while the tests that do not need them run.
start_real_desktops

# Explicit stdin: a background job would otherwise read from /dev/null.
"$@" <&0 &
command_pid=$!
status=0
wait "$command_pid" || status=$?
command_pid=""
exit "$status"
