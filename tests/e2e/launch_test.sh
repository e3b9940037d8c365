#!/bin/bash
# Opening TIM files from the desktop: the project installed into a folder of
# the test's own, then its desktop entry run by GLib's launcher with two files,
# as a file manager does. The installed program opens the first; Space the
# second.
. "$(dirname "$0")/lib.sh" "$@"
BUILD=$5

command -v gio >/dev/null || fail "gio is not installed (package libglib2.0-bin)"
DESTDIR="$T/root" cmake --install "$BUILD" --prefix /usr >"$T/install.log" 2>&1 || { cat "$T/install.log" >&2; fail "cmake --install failed"; }
entry="$T/root/usr/share/applications/morvik.desktop"
[ -f "$entry" ] || fail "no desktop entry installed"
export PATH="$T/root/usr/bin:$PATH"
export XDG_DATA_DIRS="$T/root/usr/share:/usr/share"

mkdir -p "$T/pics/from the file manager"
first="$T/pics/from the file manager/card 15.tim"
second="$T/pics/from the file manager/CARD24.TIM"
cp "$SAMPLES/card15.tim" "$first"
cp "$SAMPLES/card24.tim" "$second"
reference "$first" "$T/first.bmp"
reference "$second" "$T/second.bmp"

(cd "$T/cwd" && gio launch "$entry" "$first" "$second") >"$T/viewer.log" 2>&1 || fail "gio launch failed"
wait_for 15 one_window main || fail "the launched viewer shows no window"
W=$WIN
# The launcher does not wait for the program: it is ours to end.
VIEWER_PID=$(xdotool getwindowpid "$W")
[ -n "$VIEWER_PID" ] || fail "the viewer's window names no process"
[ "$(readlink "/proc/$VIEWER_PID/exe")" = "$T/root/usr/bin/morvik" ] ||
  fail "the launched program is $(readlink "/proc/$VIEWER_PID/exe"), not the installed morvik"

step "the first file is shown"
wait_title "$W" "card 15.tim(96x64x15bit)x1"
expect_client "$W" "$T/first.bmp" "first file"

step "Space shows the second"
press "$W" space
wait_title "$W" "CARD24.TIM(101x75x24bit)x1"
expect_client "$W" "$T/second.bmp" "second file"

step "EXIT ends it"
open_menu "$W" 1
click_item "$POPUP" 2 2
# Not our child: once it has ended it may linger as a zombie nobody reaps.
viewer_gone() { ! kill -0 "$VIEWER_PID" 2>/dev/null || [ "$(awk '{print $3}' "/proc/$VIEWER_PID/stat" 2>/dev/null)" = Z ]; }
wait_for 10 viewer_gone || fail "EXIT did not end the launched viewer"
VIEWER_PID=
echo "PASS"
