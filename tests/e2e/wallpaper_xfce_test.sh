#!/bin/bash
# Edit > 壁紙にする in the real viewer on an Xfce session of the test's own: a
# session bus at $XDG_RUNTIME_DIR/bus, as a login session has it, and the
# real xfconfd holding xfdesktop's settings. Every backdrop image names
# MORVIK.bmp afterwards.
. "$(dirname "$0")/lib.sh" "$@"

XFCONFD=/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)/xfce4/xfconf/xfconfd
[ -x "$XFCONFD" ] || fail "$XFCONFD is missing (package xfconf)"
command -v dbus-daemon >/dev/null || fail "dbus-daemon is missing (package dbus)"

cat >"$T/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
export XDG_CONFIG_DIRS="$T/xdg" XDG_CURRENT_DESKTOP=XFCE
BUS="unix:path=$XDG_RUNTIME_DIR/bus"
dbus-daemon --nofork --config-file="$T/bus.conf" >"$T/bus.log" 2>&1 &
BUS_PID=$!
XFCONFD_PID=
# The test's own result must survive the kill.
trap 'status=$?; kill $XFCONFD_PID "$BUS_PID" 2>/dev/null; (exit $status); cleanup' EXIT
bus_up() { [ -S "$XDG_RUNTIME_DIR/bus" ]; }
wait_for 10 bus_up || fail "dbus-daemon did not start: $(cat "$T/bus.log")"
DBUS_SESSION_BUS_ADDRESS=$BUS "$XFCONFD" >"$T/xfconfd.log" 2>&1 &
XFCONFD_PID=$!
xfconfd_up() {
  [ "$(DBUS_SESSION_BUS_ADDRESS=$BUS gdbus call --session --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner org.xfce.Xfconf)" = "(true,)" ]
}
wait_for 10 xfconfd_up || fail "xfconfd did not start: $(cat "$T/xfconfd.log")"
query() { DBUS_SESSION_BUS_ADDRESS=$BUS xfconf-query -c xfce4-desktop "$@"; }

images="/backdrop/screen0/monitorscreen/workspace0/last-image /backdrop/screen0/monitorVirtual-1/workspace1/last-image"
for image in $images; do query -p "$image" -n -t string -s /usr/share/old.png; done

reference "$SAMPLES/card15.tim" "$T/card15.bmp"
wallpaper="$XDG_DATA_HOME/backgrounds/MORVIK.bmp"
start_viewer "$SAMPLES/card15.tim"
main_window
W=$WIN
wait_title "$W" "card15.tim(96x64x15bit)x1"
expect_client "$W" "$T/card15.bmp" "at 100 %"

step "the command: the file is written and every backdrop image names it"
open_menu "$W" 2
click_item "$POPUP" 1 2
wallpaper_is() { [ -s "$wallpaper" ] && same_pixels "$wallpaper" "$T/card15.bmp"; }
wait_for 10 wallpaper_is || fail "$wallpaper does not hold the picture"
for image in $images; do
  names_it() { [ "$(query -p "$image")" = "$wallpaper" ]; }
  wait_for 5 names_it || fail "$image is $(query -p "$image"), not $wallpaper"
done
kill -0 "$VIEWER_PID" 2>/dev/null || fail "the viewer ended"
echo "PASS"
