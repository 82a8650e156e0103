#!/usr/bin/env bash
# Builds whatever is missing and starts the desktop app on the current
# graphical session. Arguments are passed to the app.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"
build_dir=${MURMURLY_BUILD_DIR:-build}

# Checked before the build, which can take many minutes on a fresh machine.
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run-app: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "run-app: start it from a desktop session, or headless with: scripts/with-test-env.sh scripts/run-app.sh" >&2
  exit 1
fi

MURMURLY_BUILD_DIR=$build_dir bash scripts/build.sh
exec "$build_dir/src/murmurly" "$@"
