#!/bin/bash
# Ctrl+S in the real viewer with the real save dialog: it proposes the TIM
# file's name with .BMP in the TIM file's folder, Return writes the
# natural-size picture there, and an existing file is replaced only after
# the question is answered Yes.
. "$(dirname "$0")/lib.sh" "$@"

mkdir -p "$T/pics"
cp "$SAMPLES/card15.tim" "$T/pics/card15.tim"
reference "$T/pics/card15.tim" "$T/card15.bmp"
saved="$T/pics/card15.BMP"

start_viewer "$T/pics/card15.tim"
main_window
W=$WIN
wait_title "$W" "card15.tim(96x64x15bit)x1"
expect_client "$W" "$T/card15.bmp" "at 100 %"
press "$W" plus
wait_title "$W" "card15.tim(96x64x15bit)x2"

# open_save_dialog: Ctrl+S, then DIALOG is the save dialog.
open_save_dialog() {
  press "$W" ctrl+s
  wait_for 10 one_window dialog || fail "Ctrl+S showed no save dialog"
  DIALOG=$WIN
}
dialogs_open() { [ "$(viewer_windows dialog | wc -l)" -eq "$1" ]; }
# The question the dialog asks before replacing a file: a second dialog.
wait_question() {
  wait_for 10 dialogs_open 2 || fail "no question before $saved is replaced"
  QUESTION=$(viewer_windows dialog | grep -vx "$DIALOG")
}

step "Return in the save dialog writes card15.BMP beside card15.tim"
open_save_dialog
echo "   the save dialog is titled '$(title "$DIALOG")'"
press "$DIALOG" Return
wait_for 10 dialogs_open 0 || fail "the save dialog stayed open after Return"
wait_for 5 test -s "$saved" || fail "no $saved; the folder holds: $(ls "$T/pics")"
bmp24 "$saved" || fail "$saved is not a 24-bit BMP file"
same_pixels "$saved" "$T/card15.bmp" || fail "$saved ($(size_of "$saved")) is not the picture at natural size"
folder=$(cd "$T/pics" && printf '%s ' *)
[ "$folder" = "card15.BMP card15.tim " ] || fail "the folder holds: $folder"
[ -z "$(ls "$T/cwd")" ] || fail "something was written in the current folder: $(ls "$T/cwd")"

step "an existing card15.BMP: answering No keeps it"
printf 'an older file\n' >"$saved"
open_save_dialog
press "$DIALOG" Return
wait_question
press "$QUESTION" Return  # No is the default answer
wait_for 5 dialogs_open 1 || fail "Return did not answer the question"
press "$DIALOG" Escape
wait_for 5 dialogs_open 0 || fail "Escape did not close the save dialog"
[ "$(cat "$saved")" = "an older file" ] || fail "$saved was replaced although the answer was No"

step "answering Yes replaces it"
open_save_dialog
press "$DIALOG" Return
wait_question
press "$QUESTION" y
wait_for 10 dialogs_open 0 || fail "the dialogs stayed open after Yes"
replaced() { bmp24 "$saved" && same_pixels "$saved" "$T/card15.bmp"; }
wait_for 5 replaced || fail "$saved was not replaced by the picture at natural size"
echo "PASS"
