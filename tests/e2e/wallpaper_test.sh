#!/bin/bash
# Edit > 壁紙にする in the real viewer, with the desktop settings in a key file
# of the test's own: MORVIK.bmp in the wallpaper folder holds the picture at
# natural size, the background setting names that file, and a second use
# replaces the same file.
. "$(dirname "$0")/lib.sh" "$@"

schema=org.gnome.desktop.background
gsettings list-schemas 2>/dev/null | grep -qx "$schema" || fail "the $schema schema is not installed (package gsettings-desktop-schemas)"
keys=picture-uri
gsettings list-keys "$schema" | grep -qx picture-uri-dark && keys="$keys picture-uri-dark"

reference "$SAMPLES/card15.tim" "$T/card15.bmp"
reference "$SAMPLES/card24.tim" "$T/card24.bmp"
wallpaper="$XDG_DATA_HOME/backgrounds/MORVIK.bmp"
uri="'file://$wallpaper'"
for key in $keys; do
  [ "$(gsettings get "$schema" "$key")" != "$uri" ] || fail "$key already names the wallpaper file"
done

start_viewer "$SAMPLES/card15.tim" "$SAMPLES/card24.tim"
main_window
W=$WIN
wait_title "$W" "card15.tim(96x64x15bit)x1"
expect_client "$W" "$T/card15.bmp" "at 100 %"

# set_wallpaper REFERENCE: the command, then the file and every key checked.
set_wallpaper() {
  open_menu "$W" 2
  click_item "$POPUP" 1 2
  wallpaper_is() { [ -s "$wallpaper" ] && same_pixels "$wallpaper" "$1"; }
  wait_for 10 wallpaper_is "$1" || fail "$wallpaper does not hold the picture of $1 at natural size"
  bmp24 "$wallpaper" || fail "$wallpaper is not a 24-bit BMP file"
  local key
  for key in $keys; do
    setting_is() { [ "$(gsettings get "$schema" "$key")" = "$uri" ]; }
    wait_for 5 setting_is || fail "$schema $key is $(gsettings get "$schema" "$key"), not $uri"
  done
}

step "at 200 %: the file and the setting hold the natural-size picture"
press "$W" plus
wait_title "$W" "card15.tim(96x64x15bit)x2"
set_wallpaper "$T/card15.bmp"

step "again with the next file: the same file is replaced"
press "$W" space
wait_title "$W" "card24.tim(101x75x24bit)x2"
set_wallpaper "$T/card24.bmp"
[ "$(ls "$XDG_DATA_HOME/backgrounds")" = MORVIK.bmp ] || fail "the wallpaper folder holds more than MORVIK.bmp: $(ls "$XDG_DATA_HOME/backgrounds")"

# The setting is done by a module loaded on the first use. Installed, the
# viewer is PREFIX/bin/morvik and the module in PREFIX/lib/.../morvik/, at
# the same place under the build folder as under the prefix.
build=$(realpath "$(dirname "$MORVIK")/..")
module=$(cd "$build" && find lib -path '*/morvik/libmorvik-wallpaper.so' | head -n 1)
[ -n "$module" ] || fail "the build has no wallpaper module under $build/lib"
mkdir -p "$T/prefix/bin" "$T/prefix/$(dirname "$module")"
cp "$MORVIK" "$T/prefix/bin/morvik"
cp "$build/$module" "$T/prefix/$module"
MORVIK="$T/prefix/bin/morvik"

# restart_viewer: the viewer from the prefix on card15, the settings and the file gone.
restart_viewer() {
  kill "$VIEWER_PID" 2>/dev/null
  wait "$VIEWER_PID" 2>/dev/null
  local key
  for key in $keys; do gsettings reset "$schema" "$key"; done
  rm -f "$wallpaper"
  start_viewer "$SAMPLES/card15.tim"
  main_window
  W=$WIN
  wait_title "$W" "card15.tim(96x64x15bit)x1"
}

step "installed layout: the viewer finds the module beside its bin folder"
restart_viewer
set_wallpaper "$T/card15.bmp"

step "without the module: the file is written and no setting changes, as on a desktop that refuses"
rm "$T/prefix/$module"
restart_viewer
open_menu "$W" 2
click_item "$POPUP" 1 2
wallpaper_written() { [ -s "$wallpaper" ] && same_pixels "$wallpaper" "$T/card15.bmp"; }
wait_for 10 wallpaper_written || fail "$wallpaper does not hold the picture without the module"
sleep 0.5
for key in $keys; do
  [ "$(gsettings get "$schema" "$key")" != "$uri" ] || fail "$key names the wallpaper file without the module"
done
[ -z "$(viewer_windows dialog)" ] || fail "a box was shown without the module"
kill -0 "$VIEWER_PID" 2>/dev/null || fail "the viewer ended without the module"
echo "PASS"
