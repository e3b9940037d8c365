#!/bin/bash
# timkit thumbnail against the system's own thumbnailer, side by side in one
# run for each pixel mode: `timkit thumbnail -s 256` of a 640 x 512 test
# card (timgen; 4-, 8-, 15- and 24-bit), and gdk-pixbuf-thumbnailer -s 256
# of the same picture as a PNG file, each from exec to the PNG written.
# Needs hyperfine, libgdk-pixbuf2.0-bin, imagemagick.
#   bench/thumbnail/compare.sh BUILD_DIR [RUNS] [MODES]
# MODES: the pixel modes to time, "0 1 2 3" unless given ("2": the 15-bit card only).
set -euo pipefail
BUILD=$(realpath "$1")
RUNS=${2:-100}
MODES=${3:-0 1 2 3}
for tool in hyperfine gdk-pixbuf-thumbnailer convert; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-thumbnail-bench.XXXXXX")
trap 'rm -rf "$T"' EXIT

depth=([0]=4-bit [1]=8-bit [2]=15-bit [3]=24-bit)
summary="| picture | timkit thumbnail (TIM), ms | gdk-pixbuf-thumbnailer (PNG), ms | ratio |
|---|---:|---:|---:|"
for mode in $MODES; do
  card="$T/card$mode"
  "$BUILD/tools/timgen/timgen" --mode "$mode" --width 640 --height 512 "$card.tim" >/dev/null
  "$BUILD/tools/tim2bmp/tim2bmp" "$card.tim" "$card.bmp"
  convert "$card.bmp" "$card.png"
  echo "== 640 x 512 ${depth[$mode]}: $(stat -c %s "$card.tim") bytes of TIM, $(stat -c %s "$card.png") of PNG"
  hyperfine --warmup 10 --runs "$RUNS" -N --export-json "$T/times$mode.json" \
    -n "timkit thumbnail (TIM)" "$BUILD/tools/timkit/timkit thumbnail -s 256 $card.tim $T/timkit$mode.png" \
    -n "gdk-pixbuf-thumbnailer (PNG)" "gdk-pixbuf-thumbnailer -s 256 $card.png $T/pixbuf$mode.png"
  identify "$T/timkit$mode.png" "$T/pixbuf$mode.png"
  summary+=$'\n'$(python3 - "$T/times$mode.json" "${depth[$mode]}" <<'PY'
import json, sys
ours, theirs = (r["mean"] * 1000 for r in json.load(open(sys.argv[1]))["results"])
print(f"| {sys.argv[2]} | {ours:.1f} | {theirs:.1f} | {ours / theirs:.2f} |")
PY
)
done
echo
echo "Means over $RUNS runs (goal: ratio within 0.5):"
echo "$summary"
