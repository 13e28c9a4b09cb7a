#!/usr/bin/env bash
# Draws the program's icon (an orange tile with curved corners bearing a white shield, transparent
# outside) and writes every bundle icon from that one drawing. The outputs are committed; run this
# again only when the drawing changes. Needs: imagemagick, icnsutils (png2icns).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/icons"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Drawn once at 1024 pixels; every size is scaled down from it.
convert -size 1024x1024 xc:none \
  -fill '#f07c1b' -draw 'roundrectangle 48,48 975,975 200,200' \
  -fill white -draw "path 'M 512,196 C 600,246 700,270 800,270 L 800,500 C 800,680 680,800 512,860 C 344,800 224,680 224,500 L 224,270 C 324,270 424,246 512,196 Z'" \
  -fill '#f07c1b' -draw "path 'M 512,300 C 574,332 640,352 708,356 L 708,500 C 708,632 626,722 512,768 Z'" \
  "$work/master.png"

# Deterministic files: no timestamps or other text chunks.
png() {
  convert "$work/master.png" -filter Lanczos -resize "$1x$1" -strip \
    -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt -define png:color-type=6 "PNG32:$2"
}

png 32 "$out/32x32.png"
png 128 "$out/128x128.png"
png 256 "$out/128x128@2x.png"

ico_parts=()
for size in 16 24 32 48 64 256; do
  png "$size" "$work/ico-$size.png"
  ico_parts+=("$work/ico-$size.png")
done
convert "${ico_parts[@]}" "$out/icon.ico"

icns_parts=()
for size in 16 32 48 128 256 512; do
  png "$size" "$work/icns-$size.png"
  icns_parts+=("$work/icns-$size.png")
done
png2icns "$out/icon.icns" "${icns_parts[@]}" >/dev/null
