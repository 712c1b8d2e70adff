#!/usr/bin/env bash
# Draws the application icon (a database cylinder with a rising line on a
# blue tile) and writes manager_icon.ico with 16, 32, 48 and 256 pixel images.
# Needs ImageMagick. Run from anywhere: writes pics/manager_icon.ico of the source tree.
set -euo pipefail
out=$(cd "$(dirname "$0")/../../pics" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert -size 256x256 xc:none \
  -fill '#2a6fc0' -draw 'roundrectangle 8,8 247,247 44,44' \
  -fill '#e8f1fb' -stroke '#0d3a6b' -strokewidth 6 \
  -draw 'rectangle 58,78 198,188' \
  -draw 'ellipse 128,188 70,24 0,180' \
  -stroke none -draw 'rectangle 61,80 195,186' \
  -stroke '#0d3a6b' -strokewidth 6 -fill '#ffffff' \
  -draw 'ellipse 128,78 70,24 0,360' \
  -fill none -draw 'ellipse 128,118 70,24 0,180' \
  -draw 'ellipse 128,152 70,24 0,180' \
  -stroke '#f2a900' -strokewidth 14 -fill none -draw 'stroke-linecap round' \
  -draw 'line 40,222 96,194' -draw 'line 96,194 140,210' -draw 'line 140,210 214,156' \
  -depth 8 "$tmp/icon-256.png"

for s in 16 32 48; do
  convert "$tmp/icon-256.png" -resize ${s}x${s} -depth 8 "$tmp/icon-$s.png"
done
convert "$tmp/icon-16.png" "$tmp/icon-32.png" "$tmp/icon-48.png" "$tmp/icon-256.png" "$out/manager_icon.ico"
