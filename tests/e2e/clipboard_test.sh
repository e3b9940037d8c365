#!/bin/bash
# Ctrl+C and Edit > コピー in the real viewer: another program then pastes
# the picture, at its natural size whatever the zoom, as PNG and as BMP.
. "$(dirname "$0")/lib.sh" "$@"

reference "$SAMPLES/card15.tim" "$T/card15.bmp"
reference "$SAMPLES/card24.tim" "$T/card24.bmp"

# xclip talks to the viewer through the X server; it must never hang the test.
paste_as() { timeout 5 xclip -selection clipboard -t "$1" -o; }
clipboard_has() { paste_as TARGETS 2>/dev/null | grep -qx "$1"; }

# pasted_equals TYPE REFERENCE: what another program pastes as TYPE is the picture.
pasted_equals() {
  local out="$T/pasted.${1#image/}"
  paste_as "$1" >"$out" || fail "xclip could not paste $1"
  same_pixels "$out" "$2" || fail "the pasted $1 ($(size_of "$out")) is not the picture of $2 at natural size"
}

paste_as TARGETS >/dev/null 2>&1 && fail "the clipboard of the new X server is not empty"

start_viewer "$SAMPLES/card15.tim" "$SAMPLES/card24.tim"
main_window
W=$WIN
wait_title "$W" "card15.tim(96x64x15bit)x1"
expect_client "$W" "$T/card15.bmp" "at 100 %"

step "Ctrl+C at 200 % copies the natural-size picture"
press "$W" plus
wait_title "$W" "card15.tim(96x64x15bit)x2"
press "$W" ctrl+c
wait_for 10 clipboard_has image/png || fail "no image/png on the clipboard after Ctrl+C"
targets=$(paste_as TARGETS)
for type in image/png image/bmp; do
  echo "$targets" | grep -qx "$type" || fail "the clipboard offers no $type; it offers: $(echo "$targets" | tr '\n' ' ')"
done
pasted_equals image/png "$T/card15.bmp"
pasted_equals image/bmp "$T/card15.bmp"

step "Edit > コピー copies the next file's picture"
press "$W" space
wait_title "$W" "card24.tim(101x75x24bit)x2"
open_menu "$W" 2
click_item "$POPUP" 2 2
copied_card24() {
  paste_as image/png >"$T/pasted.png" 2>/dev/null && same_pixels "$T/pasted.png" "$T/card24.bmp"
}
wait_for 10 copied_card24 || fail "after Edit > コピー the clipboard does not hold card24.tim's picture at natural size"
echo "PASS"
