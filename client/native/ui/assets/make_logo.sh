#!/usr/bin/env bash
# Draws the client's logo (512 x 512, transparent corners) with ImageMagick:
# a deep-green tile, a pale "Q" ring whose tail is a quill, and marsh reeds.
# Run it again after changing the drawing: client/native/ui/assets/make_logo.sh
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/logo.png"
convert -size 512x512 xc:none \
  -fill '#0f3b2a' -draw 'roundrectangle 12,12 499,499 104,104' \
  -fill '#15553d' -draw 'roundrectangle 28,28 483,483 92,92' \
  -fill '#0f3b2a' -draw 'roundrectangle 44,44 467,467 80,80' \
  -stroke '#2f7d5a' -strokewidth 9 -fill none \
    -draw 'path "M 84,446 Q 90,400 76,352"' \
    -draw 'path "M 104,450 Q 114,392 110,330"' \
    -draw 'path "M 126,452 Q 130,414 146,378"' \
  -stroke none -fill '#2f7d5a' \
    -draw 'ellipse 110,322 8,24 0,360' \
  -stroke '#fbfdfb' -strokewidth 42 -fill none \
    -draw 'ellipse 240,232 128,128 75,375' \
  -stroke none -fill '#b7832f' \
    -draw 'path "M 246,246 C 332,250 428,344 466,466 C 344,428 250,332 246,246 Z"' \
  -stroke '#0f3b2a' -strokewidth 6 -fill none \
    -draw 'line 262,262 458,458' \
  -stroke '#0f3b2a' -strokewidth 3 \
    -draw 'line 318,318 352,300' -draw 'line 362,362 398,346' -draw 'line 404,404 436,392' \
    -draw 'line 318,318 300,352' -draw 'line 362,362 346,398' -draw 'line 404,404 392,436' \
  -depth 8 -define png:exclude-chunks=date,time "$out"
echo "wrote $out"
