#!/bin/bash
# A 16 x 16 picture in the real viewer, with no window manager or under
# openbox, which reparents the window: the window stays as wide as its menu
# bar, which shows FILE, Edit, info and Version as it does above a wide
# picture; the picture sits at the client area's top-left corner; a click on
# each item's position does that item's own command.
#   small_picture_test.sh MORVIK TIM2BMP TIMGEN SAMPLES [openbox]
. "$(dirname "$0")/lib.sh" "$@"

if [ "${5:-}" = openbox ]; then
  start_openbox
fi

"$TIMGEN" --mode 0 --width 16 --height 16 "$T/ball.tim" || fail "timgen failed"
"$TIMGEN" --mode 2 --width 320 --height 24 "$T/wide.tim" || fail "timgen failed"
reference "$T/ball.tim" "$T/ball.bmp"
reference "$T/wide.tim" "$T/wide.bmp"

start_viewer "$T/ball.tim" "$T/wide.tim"
main_window
W=$WIN
if [ -n "$WM_PID" ]; then
  xwininfo -tree -id "$W" | grep -q '^ *Parent window id: .*(the root window)' &&
    fail "openbox has not reparented the window"
fi

step "the picture at the client area's top-left corner, the bar's width kept"
park_pointer
wait_title "$W" "ball.tim(16x16x4bit)x1"
expect_client "$W" "$T/ball.bmp" "the 16 x 16 picture"
least=$(smallest_width "$W")
echo "the window's smallest width: $least"
geometry "$W"
[ "$WIN_W" -eq "$least" ] || fail "the window is $WIN_W wide, not its smallest width $least"
cp "$T/capture.png" "$T/small.png"
crop "$T/small.png" "$least" "$MENU_H" 0 0 "$T/bar-small.png"
items=$(menu_items "$T/small.png")
[ "$(echo "$items" | wc -l)" -eq 4 ] || fail "the bar shows $(echo "$items" | wc -l) items, not 4: $(echo "$items" | tr '\n' ',')"

step "the bar as it is drawn above a wide picture"
press "$W" space
wait_title "$W" "wide.tim(320x24x15bit)x1"
expect_client "$W" "$T/wide.bmp" "the 320 x 24 picture"
crop "$T/capture.png" "$least" "$MENU_H" 0 0 "$T/bar-wide.png"
same_pixels "$T/bar-small.png" "$T/bar-wide.png" ||
  fail "the menu bar above the small picture differs from the one above the wide picture (MORVIK_E2E_KEEP=1 keeps $T/bar-*.png)"
[ "$(menu_items "$T/capture.png")" = "$items" ] || fail "the wide window's bar has its items elsewhere"
press "$W" shift+space
wait_title "$W" "ball.tim(16x16x4bit)x1"
expect_client "$W" "$T/ball.bmp" "the 16 x 16 picture again"

# click_bar N: a click in the middle of the N-th item of the bar.
click_bar() {
  local left right
  read -r left right < <(echo "$items" | sed -n "${1}p")
  timeout 5 xdotool windowfocus --sync "$W" 2>/dev/null
  xdotool mousemove --window "$W" $(((left + right) / 2)) $((MENU_H / 2)) click 1
  park_pointer
}

# text_rows IMAGE: how many rows of text the image holds, told apart by
# the rows with no pixel much darker than the background between them.
text_rows() {
  local h
  h=$(identify -format '%h' "$1")
  convert "$1" -colorspace gray -threshold 50% -negate -scale "1x${h}!" -depth 8 gray:- |
    od -An -v -tu1 | tr -s ' ' '\n' | grep -v '^$' |
    awk '$1 > 0 { if (!inside) n++; inside = 1; next } { inside = 0 } END { print n + 0 }'
}

# box_after ITEM: a box came up after the click on ITEM, titled MORVIK;
# sets BOX and BOX_H, its height.
box_after() {
  wait_for 10 one_window dialog || fail "no box after the click on $1"
  BOX=$WIN
  [ "$(title "$BOX")" = MORVIK ] || fail "the box is titled '$(title "$BOX")', not MORVIK"
  geometry "$BOX"
  BOX_H=$WIN_H
}

close_box() {
  press "$BOX" Return
  box_gone() { [ -z "$(viewer_windows dialog)" ]; }
  wait_for 5 box_gone || fail "Return did not close the box"
}

# box_rows_are N: the box's left half, which a wide box's OK button at the
# bottom right leaves clear, holds N rows of text.
box_rows_are() {
  capture "$BOX" "$T/box.png" || return 1
  geometry "$BOX"
  crop "$T/box.png" $((WIN_W / 2)) "$WIN_H" 0 0 "$T/box-text.png"
  [ "$(text_rows "$T/box-text.png")" -eq "$1" ]
}

# The info box: the path and eight values; the version box, one line, is
# the lower.
step "a click on info opens the info box"
click_bar 3
box_after info
wait_for 5 box_rows_are 9 ||
  fail "the box after the click on info does not hold the path and 8 values (MORVIK_E2E_KEEP=1 keeps $T/box.png)"
info_h=$BOX_H
close_box
step "a click on Version opens the version box"
click_bar 4
box_after Version
[ "$BOX_H" -lt "$info_h" ] || fail "the box after the click on Version is $BOX_H high, not lower than the info box ($info_h)"
close_box

step "FILE and Edit open their menus"
for n in 1 2; do
  click_bar "$n"
  wait_for 5 one_window menu || fail "menu $n did not open"
  xdotool key Escape
  menu_gone() { [ -z "$(viewer_windows menu)" ]; }
  wait_for 5 menu_gone || fail "Escape did not close menu $n"
done
kill -0 "$VIEWER_PID" 2>/dev/null || fail "the viewer ended"
echo "PASS"
