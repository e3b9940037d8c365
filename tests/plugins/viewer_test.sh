#!/bin/bash
# A real image viewer opening a TIM file through the freshly built loader:
# eog through the gdk-pixbuf module (a loader cache of the system's modules
# and ours), lximage-qt through the plugin for its Qt (QT_PLUGIN_PATH at
# the build's qt5 or qt6 folder). The MIME database knows our file type, and
# a capture of the viewer's window must show the picture at its own size.
#   viewer_test.sh MORVIK TIM2BMP TIMGEN SAMPLES MIME_DATA eog QUERY_LOADERS MODULE SYSTEM_MODULE_DIR
#   viewer_test.sh MORVIK TIM2BMP TIMGEN SAMPLES MIME_DATA lximage-qt BUILD_PLUGINS_FOLDER
#   viewer_test.sh MORVIK TIM2BMP TIMGEN SAMPLES /usr/share eog|lximage-qt installed
# installed: the package's loader through the system's own loader cache or
# plugin folder, with no variable pointing anywhere.
LIB_ARGS=("$1" "$2" "$3" "$4")
MIME_DATA=$(realpath "$5")
VIEWER=$6
shift 6
. "$(dirname "$0")/../e2e/lib.sh" "${LIB_ARGS[@]}"

command -v "$VIEWER" >/dev/null || fail "$VIEWER is not installed (package $VIEWER)"
export XDG_DATA_DIRS="$MIME_DATA:/usr/local/share:/usr/share"
BUS_PID=
case $VIEWER in
eog)
  if [ "$1" = installed ]; then
    unset GDK_PIXBUF_MODULE_FILE
    cache=$(pkg-config --variable=gdk_pixbuf_cache_file gdk-pixbuf-2.0)
    grep -q '"image/x-sony-tim"' "$cache" || fail "the system's loader cache $cache does not list our module"
  else
    "$1" "$3"/*.so "$(realpath "$2")" >"$T/loaders.cache" 2>"$T/query.log" ||
      fail "gdk-pixbuf-query-loaders failed: $(cat "$T/query.log")"
    grep -q '"image/x-sony-tim"' "$T/loaders.cache" || fail "the loader cache does not list our module"
    export GDK_PIXBUF_MODULE_FILE="$T/loaders.cache"
  fi
  export GTK_THEME=Adwaita GDK_BACKEND=x11 NO_AT_BRIDGE=1
  # A new instance needs no session bus.
  command=(eog --new-instance)
  ;;
lximage-qt)
  # lximage-qt is a Qt 5 program on Debian 12, a Qt 6 one on Debian 13: the
  # plugin for its Qt.
  qt=$(ldd "$(command -v lximage-qt)" 2>/dev/null | grep -o 'libQt[56]Gui' | head -n 1 | tr -dc 56)
  [ -n "$qt" ] || fail "lximage-qt links neither Qt 5 nor Qt 6"
  if [ "$1" = installed ]; then
    unset QT_PLUGIN_PATH
    [ -f "/usr/lib/x86_64-linux-gnu/qt$qt/plugins/imageformats/libmorvik-tim.so" ] ||
      fail "no Qt $qt plugin in the system's folder"
  else
    export QT_PLUGIN_PATH
    QT_PLUGIN_PATH=$(realpath "$1/qt$qt")
    [ -f "$QT_PLUGIN_PATH/imageformats/libmorvik-tim.so" ] || fail "no Qt $qt plugin in $QT_PLUGIN_PATH"
  fi
  # It will not start without a session bus: a private one, ended with the test.
  command -v dbus-daemon >/dev/null || fail "dbus-daemon is not installed (package dbus)"
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile) || fail "no session bus"
  DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
  BUS_PID=$(echo "$bus" | sed -n 2p)
  export DBUS_SESSION_BUS_ADDRESS
  command=(lximage-qt)
  ;;
*) fail "no such viewer: $VIEWER" ;;
esac
trap 'status=$?; [ -n "$BUS_PID" ] && kill "$BUS_PID" 2>/dev/null; (exit $status); cleanup' EXIT

# An 8-bit picture of 80 x 60: a magenta half (colour 0x7C1F) and a green
# half (0x03E0), through a palette of two. Colours neither viewer's own
# window has.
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

step "$VIEWER opens the picture"
(cd "$T/cwd" && exec "${command[@]}" "$T/halves.tim") >"$T/viewer.log" 2>&1 &
VIEWER_PID=$!
viewer_window() {
  kill -0 "$VIEWER_PID" 2>/dev/null || fail "$VIEWER ended before its window appeared"
  WIN=$(xdotool search --onlyvisible --name 'halves.tim' 2>/dev/null | head -n 1)
  [ -n "$WIN" ]
}
wait_for 20 viewer_window || fail "no $VIEWER window for halves.tim"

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
  keep="${TMPDIR:-/tmp}/$VIEWER-failed.png"
  cp "$T/shot.png" "$keep" 2>/dev/null
  fail "$VIEWER's window does not show the picture at its size (magenta: $MAGENTA, green: $GREEN; capture kept as $keep)"
fi
echo "PASS"
