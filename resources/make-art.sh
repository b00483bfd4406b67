#!/usr/bin/env bash
# Draws the product mark (a monitor on a rounded tile), its green and red state variants and the
# wallpaper logo with ImageMagick, and writes the .ico and .png files committed beside this script.
# Run it again only when the artwork changes: `resources/make-art.sh`.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Everything is drawn on a 1024 x 1024 canvas and scaled down, so that every size comes from the
# same drawing. The strokes are thick enough to survive 16 x 16.
tile='#0B5CAD'  # the colour the windows draw the mark in
screen='#DCEBFF'
draw_mark() {  # $1 = output, $2 = dot colour or "none"
  local dot=()
  if [[ $2 != none ]]; then
    dot=(-fill white -draw "circle 790,790 790,560"
         -fill "$2" -draw "circle 790,790 790,600")
  fi
  convert -size 1024x1024 xc:none \
    -fill "$tile" -draw "roundrectangle 32,32 991,991 210,210" \
    -fill white -draw "roundrectangle 176,232 848,688 56,56" \
    -fill "$screen" -draw "rectangle 240,296 784,624" \
    -fill white -draw "rectangle 452,688 572,792" \
    -fill white -draw "roundrectangle 312,772 712,852 36,36" \
    "${dot[@]}" "$1"
}

ico() {  # $1 = 1024 master, $2 = .ico
  local sizes=(16 20 24 32 40 48 64 256) parts=()
  for s in "${sizes[@]}"; do
    convert "$1" -filter Lanczos -resize "${s}x${s}" "PNG32:$work/p$s.png"
    parts+=("$work/p$s.png")
  done
  # The 256 entry is stored as PNG (as the system's own icons are), the small ones as bitmaps.
  convert "${parts[@]:0:7}" "$work/small.ico"
  python3 - "$work/small.ico" "$work/p256.png" "$2" <<'PY'
import struct, sys
small, png, out = sys.argv[1], open(sys.argv[2], 'rb').read(), sys.argv[3]
data = open(small, 'rb').read()
_, _, count = struct.unpack_from('<HHH', data, 0)
entries = []
for i in range(count):
    w, h, colors, res, planes, bpp, size, offset = struct.unpack_from('<BBBBHHII', data, 6 + 16 * i)
    entries.append((w, h, colors, planes, bpp, data[offset:offset + size]))
entries.append((0, 0, 0, 1, 32, png))
head = struct.pack('<HHH', 0, 1, len(entries))
offset = 6 + 16 * len(entries)
table, blobs = b'', b''
for w, h, colors, planes, bpp, blob in entries:
    table += struct.pack('<BBBBHHII', w, h, colors, 0, planes, bpp, len(blob), offset)
    offset += len(blob)
    blobs += blob
open(out, 'wb').write(head + table + blobs)
PY
}

draw_mark "$work/mark.png" none
draw_mark "$work/green.png" '#22C55E'
draw_mark "$work/red.png" '#DC2626'
ico "$work/mark.png" mark.ico
ico "$work/green.png" mark-green.ico
ico "$work/red.png" mark-red.ico

# The wallpaper logo: the mark above the product name, white on transparent, 974 x 780.
convert "$work/mark.png" -resize 460x460 "$work/logo-mark.png"
convert -size 974x780 xc:none \
  "$work/logo-mark.png" -geometry +257+40 -composite \
  -fill white -font DejaVu-Sans-Bold -pointsize 118 -gravity south -annotate +0+110 'Tolvo Nirvel' \
  -fill '#9FBCE0' -font DejaVu-Sans -pointsize 40 -gravity south -annotate +0+40 'Quesna Remote Support' \
  -depth 8 PNG32:logo.png
