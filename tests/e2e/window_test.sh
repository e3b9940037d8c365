#!/bin/bash
# The real viewer on a sample under a private X server: the title it gives the
# X server, the picture's pixels at 100 %, 200 % and 50 %, and EXIT from the
# FILE menu ending the program with status 0.
. "$(dirname "$0")/lib.sh" "$@"

reference "$SAMPLES/card15.tim" "$T/card15.bmp"
[ "$(size_of "$T/card15.bmp")" = 96x64 ] || fail "the reference of card15.tim is $(size_of "$T/card15.bmp"), not 96x64"
convert "$T/card15.bmp" -sample 200% "$T/card15-x2.png"
# Halving keeps one pixel of each 2 x 2 block; which one is the toolkit's
# choice, but it is the same one everywhere, and never a blend. Each choice
# is written out pixel by pixel, not left to a resizing filter.
for phase in 0+0 1+0 0+1 1+1; do
  convert \( "$T/card15.bmp" -crop 48x32+0+0 +repage \) "$T/card15.bmp" \
    -fx "v.p{2*i+${phase%+*},2*j+${phase#*+}}" "$T/card15-half-$phase.png"
done

start_viewer "$SAMPLES/card15.tim"
main_window
W=$WIN

step "title and picture at 100 %"
wait_title "$W" "card15.tim(96x64x15bit)x1"
expect_client "$W" "$T/card15.bmp" "at 100 %"
[ "$MENU_H" -gt 0 ] || fail "no menu bar above the picture"
eval "$(xdotool getwindowgeometry --shell "$W" | sed -n 's/^X=/WIN_X=/p; s/^Y=/WIN_Y=/p')"
geometry "$W"
# Centred when first shown, to the pixel that halving the free space may lose.
near() { [ $(($1 - $2)) -ge -1 ] && [ $(($1 - $2)) -le 1 ]; }
if ! { near "$WIN_X" $(((1280 - WIN_W) / 2)) && near "$WIN_Y" $(((1024 - WIN_H) / 2)); }; then
  fail "window at $WIN_X,$WIN_Y, not centred on the 1280x1024 screen"
fi

step "+ doubles the picture, pixels repeated"
press "$W" plus
wait_title "$W" "card15.tim(96x64x15bit)x2"
expect_client "$W" "$T/card15-x2.png" "at 200 %"

step "- twice halves it, rows and columns dropped"
press "$W" minus minus
wait_title "$W" "card15.tim(96x64x15bit)x0.5"
halved() {
  local phase
  for phase in 0+0 1+0 0+1 1+1; do
    client_shows "$W" "$T/card15-half-$phase.png" && return 0
  done
  return 1
}
wait_for 10 halved || fail "at 50 % the window (${WIN_W}x${WIN_H}) does not show every other row and column of the picture"

step "+ back to 100 %, KP_Add as well"
press "$W" KP_Add
wait_title "$W" "card15.tim(96x64x15bit)x1"
expect_client "$W" "$T/card15.bmp" "back at 100 %"

step "FILE > EXIT ends the program with status 0"
open_menu "$W" 1
click_item "$POPUP" 2 2
status=0
wait_exit 10 || status=$?
[ "$status" -eq 0 ] || fail "EXIT ended the program with status $status"
echo "PASS"
