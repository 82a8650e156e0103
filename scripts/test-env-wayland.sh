# shellcheck shell=bash
# The Wayland desktop of the private test session, sourced by
# scripts/with-test-env.sh (which provides $state, log, fail, wait_for,
# require and started_pids).
#
# sway runs headless (no screen, no input devices, software rendering) next
# to the X display. It refuses to run as root, so it runs as `nobody`, with a
# runtime directory of its own inside the session's folder; programs of the
# session (root) connect to its socket all the same. Xwayland starts on the
# first X11 client.
#
# Nothing of it is made the default for the session's programs: the X11
# tests run exactly as without it. A test that wants the Wayland desktop
# takes these into its programs' environment:
#   MURMURLY_TEST_WAYLAND_DISPLAY   the compositor's socket (for WAYLAND_DISPLAY)
#   MURMURLY_TEST_SWAYSOCK          sway's IPC socket (for SWAYSOCK and swaymsg)
#   MURMURLY_TEST_XWAYLAND_DISPLAY  its Xwayland display (for DISPLAY)
#   MURMURLY_TEST_WAYLAND_RUN       a program for sway key bindings: it hands
#                                   its arguments to the session, which runs
#                                   them as a command
#
# Bindings run as `nobody`, who cannot reach the session's bus nor, often, the
# build tree. So a binding such as
#     bindsym --no-repeat F8 exec $MURMURLY_TEST_WAYLAND_RUN /path/murmurly-ctl press
# writes its command line to a pipe, and the session runs it in order with its
# own environment. Arguments are split at white space; nothing is interpreted
# by a shell. Only `nobody` and root can reach that pipe, and only murmurly-ctl
# (by its absolute path) is run from it.

wayland_user=nobody
wayland_group=nogroup

wayland_ipc_socket() {
  compgen -G "$1/sway-ipc.*.sock" | head -n 1
}

# Runs the command lines that sway's bindings hand over, one at a time.
run_handed_commands() {
  local pipe=$1 line
  local -a words
  while true; do
    while IFS= read -r line; do
      read -r -a words <<<"$line"
      ((${#words[@]})) || continue
      # Any program running as nobody could write here: only murmurly-ctl runs.
      if [[ ${words[0]} != /*/murmurly-ctl ]]; then
        echo "refused: ${words[*]}"
        continue
      fi
      echo "run: ${words[*]}"
      timeout 30 "${words[@]}" </dev/null || echo "exit status $?"
    done <"$pipe"
  done
}

start_wayland_session() {
  require sway swaymsg Xwayland xhost wtype
  local runtime="$state/wayland"
  # The session's folder is root's; the compositor's user must pass through it.
  chmod 711 "$state"
  mkdir -p "$runtime"
  chown "$wayland_user:$wayland_group" "$runtime"
  chmod 700 "$runtime"

  mkfifo "$runtime/handed-commands"
  chown "$wayland_user:$wayland_group" "$runtime/handed-commands"
  chmod 600 "$runtime/handed-commands"
  cat >"$runtime/hand-over" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >"$runtime/handed-commands"
EOF
  chmod 755 "$runtime/hand-over"
  run_handed_commands "$runtime/handed-commands" >"$state/logs/handed-commands.log" 2>&1 &
  started_pids+=($!)

  cat >"$runtime/config" <<EOF
# Private to the test session: no bar, no wallpaper, no idle handling.
xwayland enable
focus_on_window_activation focus
default_border none
# Xwayland lets in only its own user; the session's programs are root's.
exec sh -c 'xhost +si:localuser:root && printf "%s" "\$DISPLAY" >"$runtime/xwayland-display"'
EOF
  chmod 644 "$runtime/config"

  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$runtime" XDG_RUNTIME_DIR="$runtime" \
    WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 \
    setpriv --reuid="$wayland_user" --regid="$wayland_group" --clear-groups \
    sway --config "$runtime/config" >"$state/logs/sway.log" 2>&1 &
  started_pids+=($!)

  wait_for 20 "sway's IPC socket" wayland_ipc_socket "$runtime"
  MURMURLY_TEST_SWAYSOCK=$(wayland_ipc_socket "$runtime")
  wait_for 20 "sway" env SWAYSOCK="$MURMURLY_TEST_SWAYSOCK" swaymsg -t get_version
  wait_for 20 "the Xwayland display of sway" test -s "$runtime/xwayland-display"
  local socket
  socket=$(compgen -G "$runtime/wayland-*" | grep -v '\.lock$' | head -n 1) || fail "sway made no Wayland socket"
  export MURMURLY_TEST_SWAYSOCK
  export MURMURLY_TEST_WAYLAND_DISPLAY="$socket"
  MURMURLY_TEST_XWAYLAND_DISPLAY=$(cat "$runtime/xwayland-display")
  export MURMURLY_TEST_XWAYLAND_DISPLAY
  export MURMURLY_TEST_WAYLAND_RUN="$runtime/hand-over"

  # A seat without a keyboard gives no window the keyboard focus: one stays
  # plugged in for the session, as a real desktop has one (a virtual
  # keyboard that presses nothing).
  WAYLAND_DISPLAY="$socket" wtype -s 2000000000 >"$state/logs/keyboard.log" 2>&1 &
  started_pids+=($!)
}
