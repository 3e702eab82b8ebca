#!/usr/bin/env bash
# Draws the application icons in icons/ from the geometry of web/mark.svg (64-unit grid) with
# ImageMagick. Run by hand after the mark changes; the icons are committed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
convert_bin=/usr/bin/convert
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Big master: 16 pixels per mark unit, scaled down for each size (smooth edges).
s=16
bars=("11 26 12" "20 20 24" "29 14 36" "38 18 28" "47 25 14")
draw="fill #1f1a14 roundrectangle $((2*s)),$((2*s)) $((62*s-1)),$((62*s-1)) $((16*s)),$((16*s))"
draw+=" fill #f5b82e"
for b in "${bars[@]}"; do
  read -r x y h <<<"$b"
  draw+=" roundrectangle $((x*s)),$((y*s)) $(((x+6)*s-1)),$(((y+h)*s-1)) $((3*s)),$((3*s))"
done
"$convert_bin" -size $((64*s))x$((64*s)) xc:none -draw "$draw" "$tmp/master.png"

mkdir -p "$root/icons"
for spec in "32x32.png 32" "128x128.png 128" "128x128@2x.png 256" "icon.png 512"; do
  read -r name px <<<"$spec"
  "$convert_bin" "$tmp/master.png" -filter Lanczos -resize "${px}x${px}" \
    -define png:color-type=6 -strip "PNG32:$root/icons/$name"
done
"$convert_bin" "$tmp/master.png" -depth 8 -define icon:auto-resize=256,128,64,48,32,16 "$root/icons/icon.ico"
