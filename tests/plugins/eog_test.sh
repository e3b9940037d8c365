#!/bin/bash
# A real GTK image viewer, eog, opening a TIM file through the freshly built
# gdk-pixbuf module: the loader cache lists the system's modules and ours,
# the MIME database knows our file type, and a capture of eog's window
# must show the picture at its own size.
#   eog_test.sh MORVIK TIM2BMP TIMGEN SAMPLES QUERY_LOADERS MODULE MODULE_DIR MIME_DATA
QUERY_LOADERS=$5
MODULE=$(realpath "$6")
SYSTEM_MODULES=$7
MIME_DATA=$(realpath "$8")
. "$(dirname "$0")/../e2e/lib.sh" "$1" "$2" "$3" "$4"

command -v eog >/dev/null || fail "eog is not installed (package eog)"

"$QUERY_LOADERS" "$SYSTEM_MODULES"/*.so "$MODULE" >"$T/loaders.cache" 2>"$T/query.log" ||
  fail "gdk-pixbuf-query-loaders failed: $(cat "$T/query.log")"
grep -q '"image/x-sony-tim"' "$T/loaders.cache" || fail "the loader cache does not list our module"
export GDK_PIXBUF_MODULE_FILE="$T/loaders.cache"
export XDG_DATA_DIRS="$MIME_DATA:/usr/local/share:/usr/share"
export GTK_THEME=Adwaita GDK_BACKEND=x11 NO_AT_BRIDGE=1

# An 8-bit picture of 80 x 60: a magenta half (colour 0x7C1F) and a green
# half (0x03E0), through a palette of two. Colours eog's own window never has.
bytes() { printf "$@"; }
{
  bytes '\x10\x00\x00\x00\x09\x00\x00\x00'
  bytes '\x10\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x00\x1f\x7c\xe0\x03'
  bytes '\xcc\x12\x00\x00\x00\x00\x00\x00\x28\x00\x3c\x00'
  for ((row = 0; row < 60; row++)); do
    head -c 40 /dev/zero
    head -c 40 /dev/zero | tr '\0' '\1'
  done
} >"$T/halves.tim"

step "eog opens the picture"
# A new instance needs no session bus, so none is started.
(cd "$T/cwd" && exec eog --new-instance "$T/halves.tim") >"$T/viewer.log" 2>&1 &
VIEWER_PID=$!
eog_window() {
  kill -0 "$VIEWER_PID" 2>/dev/null || fail "eog ended before its window appeared"
  WIN=$(xdotool search --onlyvisible --name 'halves.tim' 2>/dev/null | head -n 1)
  [ -n "$WIN" ]
}
wait_for 20 eog_window || fail "no eog window for halves.tim"

# box COLOUR: the bounding box of the capture's pixels of exactly COLOUR,
# and their number, as "WxH+X+Y N".
box() {
  convert "$T/shot.png" -alpha off -fill black +opaque "$1" -fill white -opaque "$1" "$T/mask.png"
  echo "$(convert "$T/mask.png" -format '%@' info:) $(convert "$T/mask.png" -format '%[fx:int(mean*w*h+0.5)]' info:)"
}
shows_halves() {
  capture "$WIN" "$T/shot.png" || return 1
  MAGENTA=$(box 'rgb(255,0,255)')
  GREEN=$(box 'rgb(0,255,0)')
  [[ $MAGENTA =~ ^40x60\+([0-9]+)\+([0-9]+)\ 2400$ ]] || return 1
  local x=${BASH_REMATCH[1]} y=${BASH_REMATCH[2]}
  [ "$GREEN" = "40x60+$((x + 40))+$y 2400" ]
}
if ! wait_for 20 shows_halves; then
  cp "$T/shot.png" "${TMPDIR:-/tmp}/eog-failed.png" 2>/dev/null
  fail "eog's window does not show the picture at its size (magenta: $MAGENTA, green: $GREEN; capture kept as ${TMPDIR:-/tmp}/eog-failed.png)"
fi
echo "PASS"
