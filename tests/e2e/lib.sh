# shellcheck shell=bash
# Variables set here are read by the test scripts, and the small functions
# defined inside others are called through wait_for.
# shellcheck disable=SC2034,SC2317

# Shared by the end-to-end tests: a private X server, a private home, the
# viewer started in it, and helpers to read titles, capture windows and
# compare pixels. Sourced by each test script as
#   . lib.sh MORVIK TIM2BMP TIMGEN SAMPLES
# Nothing outside the test's own temporary folder and X server is touched.

set -u

MORVIK=$(realpath "$1")
TIM2BMP=$(realpath "$2")
TIMGEN=$(realpath "$3")
SAMPLES=$(realpath "$4")

for tool in Xvfb xdotool xprop xwininfo import convert identify xclip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAIL: $tool is not installed (packages: xvfb xdotool x11-utils imagemagick xclip)" >&2
    exit 1
  fi
done

T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-e2e.XXXXXX")
XVFB_PID=
WM_PID=
VIEWER_PID=

cleanup() {
  local status=$?
  if [ -n "$VIEWER_PID" ] && kill -0 "$VIEWER_PID" 2>/dev/null; then
    kill "$VIEWER_PID" 2>/dev/null
    wait "$VIEWER_PID" 2>/dev/null
  fi
  if [ -n "$WM_PID" ]; then
    kill "$WM_PID" 2>/dev/null
    wait "$WM_PID" 2>/dev/null
  fi
  if [ -n "$XVFB_PID" ]; then
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
  fi
  if [ -n "${MORVIK_E2E_KEEP:-}" ]; then
    echo "kept: $T" >&2
  else
    rm -rf "$T"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "FAIL: $*" >&2
  if [ -s "$T/viewer.log" ]; then
    echo "--- viewer output:" >&2
    cat "$T/viewer.log" >&2
  fi
  exit 1
}

step() { echo "-- $*"; }

. "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

# A private home and desktop settings: the viewer must not see or change the
# user's own, and the wallpaper setting goes to a key file we can read back.
mkdir -p "$T/home" "$T/config" "$T/data" "$T/cache" "$T/runtime" "$T/cwd"
chmod 700 "$T/runtime"
export HOME="$T/home"
export XDG_CONFIG_HOME="$T/config"
export XDG_DATA_HOME="$T/data"
export XDG_CACHE_HOME="$T/cache"
export XDG_RUNTIME_DIR="$T/runtime"
export GSETTINGS_BACKEND=keyfile
export QT_QPA_PLATFORM=xcb
export LC_ALL=C.UTF-8
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER XAUTHORITY \
  QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_FONT_DPI

# The X server picks a free display itself and tells us which.
exec {display_fd}>"$T/display"
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset >"$T/xvfb.log" 2>&1 &
XVFB_PID=$!
exec {display_fd}>&-
display_ready() { grep -q '^[0-9][0-9]*$' "$T/display" 2>/dev/null; }
wait_for 10 display_ready || { cat "$T/xvfb.log" >&2; fail "Xvfb did not start"; }
DISPLAY=":$(head -n 1 "$T/display")"
export DISPLAY

# start_openbox: a reparenting window manager on the test's X server, with
# the system's default settings; returns once it manages the screen.
start_openbox() {
  command -v openbox >/dev/null 2>&1 || fail "openbox is not installed (package openbox)"
  openbox --sm-disable >"$T/openbox.log" 2>&1 &
  WM_PID=$!
  wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wait_for 10 wm_ready || { cat "$T/openbox.log" >&2; fail "openbox did not start"; }
}

# start_viewer ARG...: the real program, in a folder of its own.
start_viewer() {
  (cd "$T/cwd" && exec "$MORVIK" "$@") >"$T/viewer.log" 2>&1 &
  VIEWER_PID=$!
}

# wait_exit SECONDS: the viewer's exit status, or fails when it keeps running.
wait_exit() {
  viewer_gone() { ! kill -0 "$VIEWER_PID" 2>/dev/null; }
  wait_for "$1" viewer_gone || fail "the viewer did not end"
  local status=0
  wait "$VIEWER_PID" || status=$?
  VIEWER_PID=
  return "$status"
}

# The viewer's mapped windows of one kind: main (the main window), dialog
# (message boxes, file dialogs) or menu (an open menu). Menus are told by
# being override-redirect: Qt does not always mark a menu shown again as one.
viewer_windows() {
  local w kind
  for w in $(xdotool search --onlyvisible --class '^morvik$' 2>/dev/null); do
    if xwininfo -id "$w" 2>/dev/null | grep -q 'Override Redirect State: yes'; then
      xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q TOOLTIP && continue
      kind=menu
    else
      case $(xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null) in
      *"= _NET_WM_WINDOW_TYPE_DIALOG"*) kind=dialog ;;
      *"= _NET_WM_WINDOW_TYPE_NORMAL"*) kind=main ;;
      *) continue ;;
      esac
    fi
    [ "$kind" = "$1" ] && echo "$w"
  done
}

# one_window KIND: sets WIN to the only mapped window of that kind.
one_window() {
  local found
  found=$(viewer_windows "$1")
  [ -n "$found" ] && [ "$(echo "$found" | wc -l)" -eq 1 ] || return 1
  WIN=$found
}

title() { xprop -id "$1" -notype _NET_WM_NAME 2>/dev/null | sed -n 's/^_NET_WM_NAME = "\(.*\)"$/\1/p'; }
title_is() { [ "$(title "$1")" = "$2" ]; }

# wait_title WINDOW TEXT
wait_title() {
  wait_for 10 title_is "$1" "$2" || fail "title is '$(title "$1")', expected '$2'"
}

size_of() { identify -format '%wx%h' "$1"; }

# geometry WINDOW: sets WIN_W and WIN_H.
geometry() {
  eval "$(xdotool getwindowgeometry --shell "$1" | sed -n 's/^WIDTH=/WIN_W=/p; s/^HEIGHT=/WIN_H=/p')"
}

# same_pixels A B: same size and every pixel the same (no tolerance).
same_pixels() {
  [ "$(size_of "$1")" = "$(size_of "$2")" ] || return 1
  cmp -s <(convert "$1" -alpha off -depth 8 rgb:-) <(convert "$2" -alpha off -depth 8 rgb:-)
}

# bmp24 FILE: a BMP file with the 40-byte header and 24 bits per pixel.
bmp24() {
  [ "$(head -c 2 "$1")" = BM ] &&
    [ "$(od -An -tu4 -j14 -N4 "$1" | tr -d ' ')" = 40 ] &&
    [ "$(od -An -tu2 -j28 -N2 "$1" | tr -d ' ')" = 24 ]
}

capture() { import -silent -window "$1" "$2" 2>/dev/null; }

# crop IMAGE W H X Y OUT
crop() { convert "$1" -crop "$2x$3+$4+$5" +repage "$6"; }

# The menu bar's height, found once by looking for the picture below it in a
# capture of the window; every later check reuses it.
MENU_H=

# smallest_width WINDOW: the smallest width the program gives the window
# manager for it (its whole menu bar).
smallest_width() {
  xprop -id "$1" WM_NORMAL_HINTS 2>/dev/null | sed -n 's/.*program specified minimum size: \([0-9]*\) by .*/\1/p'
}

# client_shows WINDOW EXPECTED: the window is sized to EXPECTED below its
# menu bar, and its client area shows exactly EXPECTED's pixels at its top
# left. A picture narrower than the window's smallest width leaves the
# window at that width, plain background on the picture's right.
client_shows() {
  local w=$1 expected=$2 cap="$T/capture.png" part="$T/client.png" ew eh y least
  ew=$(identify -format '%w' "$expected")
  eh=$(identify -format '%h' "$expected")
  least=$(smallest_width "$w")
  geometry "$w"
  [ "$WIN_W" -eq "$ew" ] || { [ "$ew" -lt "${least:-0}" ] && [ "$WIN_W" -eq "$least" ]; } || return 1
  capture "$w" "$cap" || return 1
  if [ -z "$MENU_H" ]; then
    for ((y = 1; y <= WIN_H - eh && y <= 80; y++)); do
      crop "$cap" "$ew" "$eh" 0 "$y" "$part"
      if same_pixels "$part" "$expected"; then
        MENU_H=$y
        break
      fi
    done
    [ -n "$MENU_H" ] || return 1
  fi
  [ "$WIN_H" -eq $((MENU_H + eh)) ] || return 1
  crop "$cap" "$ew" "$eh" 0 "$MENU_H" "$part"
  same_pixels "$part" "$expected" || return 1
  [ "$WIN_W" -eq "$ew" ] || [ "$eh" -eq 0 ] || plain "$cap" $((WIN_W - ew)) "$eh" "$ew" "$MENU_H"
}

# plain IMAGE W H X Y: that part of the image is one colour.
plain() {
  [ "$(convert "$1" -crop "$2x$3+$4+$5" +repage -alpha off -format '%k' info:)" = 1 ]
}

# menu_items CAPTURE: where the items of the menu bar are drawn in a capture
# of the main window, one "LEFT RIGHT" line of columns each. A column belongs
# to an item where it holds text, a pixel much darker than the bar; gaps of
# a few columns are those between letters, wider ones those between items.
menu_items() {
  local w
  w=$(identify -format '%w' "$1")
  convert "$1" -crop "${w}x$((MENU_H - 4))+0+2" +repage -colorspace gray -threshold 50% -negate \
    -scale "${w}x1!" -depth 8 gray:- | od -An -v -tu1 | tr -s ' ' '\n' | grep -v '^$' |
    awk '$1 > 0 { if (left == "" || NR - 1 - right > 5) { if (left != "") print left, right; left = NR - 1 } right = NR - 1 }
         END { if (left != "") print left, right }'
}

# expect_client WINDOW EXPECTED WHAT: waits until the window shows EXPECTED.
expect_client() {
  if ! wait_for 10 client_shows "$1" "$2"; then
    local keep
    keep="$T/failed-$(basename "$2" | tr -c 'A-Za-z0-9.\n' _)"
    cp "$T/capture.png" "$keep.capture.png" 2>/dev/null
    fail "$3: the window (${WIN_W}x${WIN_H}, menu bar ${MENU_H:-not found}) does not show $(size_of "$2") of $2 exactly; MORVIK_E2E_KEEP=1 keeps the capture as $keep.capture.png"
  fi
}

# reference TIM OUT.bmp: what the window must show at 100 %, from the converter.
reference() {
  "$TIM2BMP" "$1" "$2" || fail "tim2bmp $1 failed"
  [ -s "$2" ] || fail "tim2bmp wrote nothing for $1"
}

# Keys go to whatever has the input focus; without a window manager nothing
# moves it for us.
press() {
  local w=$1
  shift
  timeout 5 xdotool windowfocus --sync "$w" 2>/dev/null || xdotool windowfocus "$w"
  xdotool key "$@"
}

# Away from every window of the viewer's, so that hovering cannot move the
# highlight in the bar or in a menu.
park_pointer() { xdotool mousemove 1279 1023; }

# open_menu WINDOW N: opens the N-th menu of the bar (1 = FILE, 2 = Edit) and
# sets POPUP to its window. FILE is clicked with the mouse; the menus to its
# right are reached with Right, as Qt's menus move along the bar.
open_menu() {
  local w=$1 n=$2 i
  [ -n "$MENU_H" ] || fail "the menu bar has not been found yet"
  timeout 5 xdotool windowfocus --sync "$w" 2>/dev/null
  xdotool mousemove --window "$w" 12 $((MENU_H / 2)) click 1
  wait_for 5 one_window menu || fail "the FILE menu did not open"
  park_pointer
  for ((i = 1; i < n; i++)); do
    local previous=$WIN
    xdotool key Right
    popup_moved() { one_window menu && [ "$WIN" != "$previous" ]; }
    wait_for 5 popup_moved || fail "menu $n did not open"
  done
  POPUP=$WIN
}

# click_item POPUP N COUNT: clicks the N-th of COUNT items, in the middle of its row.
click_item() {
  local p=$1 n=$2 count=$3 ph
  eval "$(xdotool getwindowgeometry --shell "$p" | sed -n 's/^HEIGHT=/ph=/p')"
  xdotool mousemove --window "$p" 30 $(((2 * n - 1) * ph / (2 * count))) click 1
  park_pointer
  popup_closed() { [ -z "$(viewer_windows menu)" ]; }
  wait_for 5 popup_closed || fail "the menu stayed open after the click"
}

# Waits for the viewer's main window, sets WIN.
main_window() {
  main_shown() {
    kill -0 "$VIEWER_PID" 2>/dev/null || fail "the viewer ended before its window appeared"
    one_window main
  }
  wait_for 15 main_shown || fail "the main window did not appear"
}
