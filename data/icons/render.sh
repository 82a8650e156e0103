#!/bin/sh
# Renders the application icon's PNG sizes from its SVG source. The PNGs are
# committed, so building never needs this; run it after changing the SVG.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -eu
cd "$(dirname "$0")"
for size in 32 128 256; do
  name="${size}x${size}.png"
  [ "$size" = 256 ] && name="128x128@2x.png"
  rsvg-convert --width "$size" --height "$size" --format png --output "$name" dev.murmurly.app.svg
done
