#!/bin/bash
# Three files on the command line, the first not a TIM file: "NOT TIMFILE!"
# comes before the main window, which then opens empty; real Space and
# Shift+Space presses step through the list, title and pixels checked at
# each step, nothing happening at the ends.
. "$(dirname "$0")/lib.sh" "$@"

mkdir -p "$T/pics/my cards"
printf 'These are notes, not a picture.\n' >"$T/pics/notes.tim"
second="$SAMPLES/card8.tim"
third="$T/pics/my cards/Card 4.TIM"  # a space in the path, upper-case extension
"$TIMGEN" --mode 0 --width 40 --height 24 --clut-rows 2 "$third" || fail "timgen failed"
reference "$second" "$T/second.bmp"
reference "$third" "$T/third.bmp"
second_title="card8.tim(96x64x8bit)x1"
third_title="Card 4.TIM(40x24x4bit)x1"

# The box can be closed only once it is there; the main window must not be.
close_box() {
  wait_for 15 one_window dialog || fail "no NOT TIMFILE! box"
  local box=$WIN
  [ "$(title "$box")" = MORVIK ] || fail "the box is titled '$(title "$box")', not MORVIK"
  press "$box" Return
  box_gone() { ! xwininfo -id "$box" 2>/dev/null | grep -q IsViewable; }
  wait_for 5 box_gone || fail "Return did not close the box"
}

start_viewer "$T/pics/notes.tim" "$second" "$third"

step "NOT TIMFILE! before the main window"
wait_for 15 one_window dialog || fail "no NOT TIMFILE! box"
[ -z "$(viewer_windows main)" ] || fail "the main window is shown while the box is up"
close_box
main_window
W=$WIN
wait_title "$W" MORVIK
geometry "$W"
[ "${WIN_W}x${WIN_H}" = 178x194 ] || fail "the empty window is ${WIN_W}x${WIN_H}, not its design size 178x194"

step "Space opens the second file"
press "$W" space
wait_title "$W" "$second_title"
expect_client "$W" "$T/second.bmp" "second file"

step "Space opens the third file"
press "$W" space
wait_title "$W" "$third_title"
expect_client "$W" "$T/third.bmp" "third file"

step "Space at the last file does nothing"
# The "+" after it is a marker: once its redraw shows, the Space before it
# has been handled too.
press "$W" space plus
wait_title "$W" "Card 4.TIM(40x24x4bit)x2"
press "$W" minus
wait_title "$W" "$third_title"
expect_client "$W" "$T/third.bmp" "third file, after Space at the end"

step "Shift+Space goes back to the second file"
press "$W" shift+space
wait_title "$W" "$second_title"
expect_client "$W" "$T/second.bmp" "second file, going back"

step "Shift+Space to the rejected first entry: the box again, the picture stays"
press "$W" shift+space
close_box
wait_title "$W" "$second_title"
expect_client "$W" "$T/second.bmp" "second file, still shown after the rejected entry"

step "Shift+Space at the first entry does nothing; Space moves on from there"
press "$W" shift+space space plus
wait_title "$W" "card8.tim(96x64x8bit)x2"
[ -z "$(viewer_windows dialog)" ] || fail "a box is open after Shift+Space at the first entry"
press "$W" minus
wait_title "$W" "$second_title"
expect_client "$W" "$T/second.bmp" "second file, reached again from the first entry"
echo "PASS"
