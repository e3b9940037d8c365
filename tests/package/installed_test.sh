#!/bin/bash
# What the installed package gives a user, run from the system's own
# folders: Debian's triggers have refreshed the MIME, desktop and loader
# databases; the installed viewer shows a sample under Xvfb and makes it the
# wallpaper through its module, timkit makes a
# thumbnail, and gdk-pixbuf's own thumbnailer reads TIM files.
#   installed_test.sh TIMGEN SAMPLES
. "$(dirname "$0")/../e2e/lib.sh" /usr/bin/morvik /usr/bin/tim2bmp "$1" "$2"
export XDG_DATA_DIRS=/usr/local/share:/usr/share

step "the system's databases know the type and the program"
cp "$SAMPLES/card15.tim" "$T/CARD15.TIM"
cp "$SAMPLES/card15.tim" "$T/card15-no-extension"
for file in "$T/CARD15.TIM" "$T/card15-no-extension"; do
  type=$(gio info -a standard::content-type "$file" | sed -n 's/^ *standard::content-type: //p')
  [ "$type" = image/x-sony-tim ] || fail "$(basename "$file") is taken as '$type', not image/x-sony-tim"
done
grep -q '^image/x-sony-tim=.*morvik\.desktop' /usr/share/applications/mimeinfo.cache ||
  fail "the desktop database does not offer morvik.desktop for image/x-sony-tim"

step "the installed viewer shows a sample"
reference "$SAMPLES/card15.tim" "$T/card15.bmp"
start_viewer "$SAMPLES/card15.tim"
main_window
wait_title "$WIN" "card15.tim(96x64x15bit)x1"
expect_client "$WIN" "$T/card15.bmp" "the installed viewer"

step "the installed viewer sets the wallpaper through its module"
module=$(dpkg -L morvik | grep '/morvik/libmorvik-wallpaper\.so$')
[ -n "$module" ] || fail "the package has no wallpaper module"
open_menu "$WIN" 2
click_item "$POPUP" 1 2
wallpaper="$XDG_DATA_HOME/backgrounds/MORVIK.bmp"
wallpaper_set() { [ "$(gsettings get org.gnome.desktop.background picture-uri)" = "'file://$wallpaper'" ]; }
wait_for 10 wallpaper_set || fail "the installed viewer did not set the wallpaper (module $module)"
same_pixels "$wallpaper" "$T/card15.bmp" || fail "$wallpaper does not hold the picture"
step "the installed timkit makes a thumbnail"
timkit=$(command -v timkit)
[ "$timkit" = /usr/bin/timkit ] || fail "timkit on the PATH is '$timkit', not the installed one"
timkit thumbnail -s 64 "$SAMPLES/card15.tim" "$T/thumb.png" || fail "timkit thumbnail failed"
[ "$(identify -format '%m %wx%h' "$T/thumb.png")" = "PNG 64x43" ] ||
  fail "the thumbnail is $(identify -format '%m %wx%h' "$T/thumb.png"), not a 64 x 43 PNG"

step "gdk-pixbuf-thumbnailer reads TIM files through the system's loader cache"
cache=$(pkg-config --variable=gdk_pixbuf_cache_file gdk-pixbuf-2.0)
grep -q '/libpixbufloader-tim\.so"' "$cache" || fail "the trigger did not add the loader to $cache"
grep -q '"image/x-sony-tim"' "$cache" || fail "$cache does not give the loader image/x-sony-tim"
# Asked for the picture's own size, so every pixel is the picture's.
(unset GDK_PIXBUF_MODULE_FILE; gdk-pixbuf-thumbnailer -s 96 "$T/CARD15.TIM" "$T/pixbuf.png") ||
  fail "gdk-pixbuf-thumbnailer failed on a TIM file"
same_pixels "$T/pixbuf.png" "$T/card15.bmp" || fail "gdk-pixbuf-thumbnailer's picture is not card15.tim's pixels"
echo "PASS"
