#!/bin/bash
# The viewer as a native Wayland client: a private headless weston with the
# CPU renderer, the real program on a sample with QT_QPA_PLATFORM=wayland
# and no X server to fall back on, and weston's own screenshot of its output
# holding exactly the picture's pixels.
#   wayland_test.sh MORVIK TIM2BMP SAMPLES
set -u
MORVIK=$(realpath "$1")
TIM2BMP=$(realpath "$2")
SAMPLES=$(realpath "$3")

for tool in weston weston-screenshooter convert identify; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (packages: weston imagemagick)" >&2; exit 1; }
done

T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-wayland.XXXXXX")
WESTON_PID=
VIEWER_PID=
cleanup() {
  local status=$?
  for pid in $VIEWER_PID $WESTON_PID; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  [ -n "${MORVIK_E2E_KEEP:-}" ] && echo "kept: $T" >&2 || rm -rf "$T"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "FAIL: $*" >&2
  for log in weston viewer; do
    [ -s "$T/$log.log" ] && { echo "--- $log output:" >&2; tail -n 20 "$T/$log.log" >&2; }
  done
  exit 1
}
. "$(dirname "${BASH_SOURCE[0]}")/wait.sh"

mkdir -p "$T/home" "$T/runtime" "$T/shots"
chmod 700 "$T/runtime"
export HOME="$T/home" XDG_CONFIG_HOME="$T/home/.config" XDG_DATA_HOME="$T/home/.local/share"
export XDG_CACHE_HOME="$T/home/.cache" XDG_RUNTIME_DIR="$T/runtime" LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE \
  QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_FONT_DPI

# A plain background in a colour no test card holds, no panel and no
# animations, so the window is the only thing on the output besides it.
cat >"$T/weston.ini" <<'INI'
[core]
idle-time=0
[shell]
background-color=0xff123456
panel-position=none
startup-animation=none
animation=none
close-animation=none
focus-animation=none
INI
# --debug lets weston-screenshooter take the output: without it weston refuses
# the screenshot to an unknown client.
weston --backend=headless-backend.so --use-pixman --width=800 --height=600 --socket=morvik-test \
  --config="$T/weston.ini" --debug >"$T/weston.log" 2>&1 &
WESTON_PID=$!
socket_ready() { [ -S "$T/runtime/morvik-test" ]; }
wait_for 10 socket_ready || fail "weston did not start"
export WAYLAND_DISPLAY=morvik-test

"$TIM2BMP" "$SAMPLES/card15.tim" "$T/card15.bmp" || fail "tim2bmp failed"
convert "$T/card15.bmp" -depth 8 rgb:"$T/expected.rgb"
ew=$(identify -format %w "$T/card15.bmp")
eh=$(identify -format %h "$T/card15.bmp")

# Without the toolkit's drawn frame the window is the menu bar and the picture.
QT_QPA_PLATFORM=wayland QT_WAYLAND_DISABLE_WINDOWDECORATION=1 \
  "$MORVIK" "$SAMPLES/card15.tim" >"$T/viewer.log" 2>&1 &
VIEWER_PID=$!

# shown: the picture at the bottom left of the one window weston shows,
# which is as wide as the picture or, for a picture narrower than its menu
# bar, as the bar.
shown() {
  kill -0 "$VIEWER_PID" 2>/dev/null || fail "the viewer ended"
  rm -f "$T"/shots/*.png
  (cd "$T/shots" && weston-screenshooter >>"$T/shooter.log" 2>&1) || return 1
  shot=$(ls "$T"/shots/*.png 2>/dev/null | head -n 1)
  [ -n "$shot" ] || return 1
  cp "$shot" "$T/last.png"
  # The window's rectangle: everything that is not background.
  read -r w h x y < <(convert "$shot" -bordercolor '#123456' -border 1 -trim -format '%w %h %X %Y' info: 2>/dev/null | tr -d '+')
  [ -n "${w:-}" ] && [ "$w" -ge "$ew" ] && [ "$h" -gt "$eh" ] || return 1
  convert "$shot" -crop "${ew}x${eh}+$((x - 1))+$((y - 1 + h - eh))" +repage -depth 8 rgb:"$T/shown.rgb"
  cmp -s "$T/shown.rgb" "$T/expected.rgb"
}
wait_for 20 shown || fail "weston's output does not show card15.tim's ${ew}x${eh} pixels below a menu bar (MORVIK_E2E_KEEP=1 keeps $T/last.png)"
grep -qi 'wayland' /proc/"$VIEWER_PID"/maps || fail "the viewer has no Wayland platform plugin loaded"
echo "PASS"
