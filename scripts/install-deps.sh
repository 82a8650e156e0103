#!/usr/bin/env bash
# Installs every Debian package Murmurly needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates curl ccache
  clang libclang-rt-14-dev
  # core libraries
  libsqlite3-dev libicu-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  # desktop shell and platform backends
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libpulse-dev
  libx11-dev libxtst-dev libxext-dev libxcb1-dev libxcb-xkb-dev libxcb-xtest0-dev
  libwayland-dev libwayland-bin libxkbcommon-dev libgtk-layer-shell-dev
  libwoff-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb openbox xdotool x11-utils
  sway xwayland wtype x11-xserver-utils
  xclip wl-clipboard xfce4-settings
  pulseaudio pulseaudio-utils espeak-ng sox ffmpeg
  # decoding recordings for transcription (a module loaded only then)
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  gnome-keyring dbus dbus-x11 libsecret-tools
  gnome-settings-daemon gsettings-desktop-schemas dconf-service
  python3 time openssl
  # the Debian package, its checks and the bare-system install
  lintian desktop-file-utils appstream debootstrap
  # the speech detector's weights are converted at build time (tools/speech_detector/)
  python3-onnx python3-numpy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
