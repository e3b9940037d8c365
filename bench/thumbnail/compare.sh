#!/bin/bash
# timkit thumbnail against the system's own thumbnailer, side by side in one
# run: `timkit thumbnail -s 256` of a 640 x 512 15-bit test card, and
# gdk-pixbuf-thumbnailer -s 256 of the same picture as a PNG file, each from
# exec to the PNG written. Needs hyperfine, libgdk-pixbuf2.0-bin, imagemagick.
#   bench/thumbnail/compare.sh BUILD_DIR [RUNS]
set -euo pipefail
BUILD=$(realpath "$1")
RUNS=${2:-100}
for tool in hyperfine gdk-pixbuf-thumbnailer convert; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-thumbnail-bench.XXXXXX")
trap 'rm -rf "$T"' EXIT

"$BUILD/tools/timgen/timgen" --mode 2 --width 640 --height 512 "$T/card.tim"
"$BUILD/tools/tim2bmp/tim2bmp" "$T/card.tim" "$T/card.bmp"
convert "$T/card.bmp" "$T/card.png"
ls -l "$T/card.tim" "$T/card.png"

hyperfine --warmup 10 --runs "$RUNS" -N --export-markdown "$T/table.md" \
  -n "timkit thumbnail (TIM)" "$BUILD/tools/timkit/timkit thumbnail -s 256 $T/card.tim $T/timkit.png" \
  -n "gdk-pixbuf-thumbnailer (PNG)" "gdk-pixbuf-thumbnailer -s 256 $T/card.png $T/pixbuf.png"
cat "$T/table.md"
identify "$T/timkit.png" "$T/pixbuf.png"
