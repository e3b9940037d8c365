#!/bin/bash
# What the installed package gives a user, run from the system's own
# folders: Debian's triggers have refreshed the MIME, desktop and loader
# databases, and the installed viewer shows a sample under Xvfb.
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
echo "PASS"
