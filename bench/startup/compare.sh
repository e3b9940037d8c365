#!/usr/bin/env bash
# Time from exec until the picture's pixels are on screen, for the viewer and
# for a bare Qt program showing the same pixels, side by side in one run under
# a private Xvfb with no window manager. startup_probe starts each program in
# turn, reads the window back until it holds the picture, and reports medians
# of the time, the CPU time until then and the peak RSS.
#   bench/startup/compare.sh BUILD_DIR [RUNS] [OTHER_MORVIK]
# OTHER_MORVIK: another build of the viewer to time in the same runs (before
# and after a change).
set -euo pipefail
build=$(realpath "${1:?usage: compare.sh BUILD_DIR [RUNS] [OTHER_MORVIK]}")
runs=${2:-15}
other=${3:-}
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
until [ -s "$work/display" ]; do sleep 0.05; done
export DISPLAY=:$(cat "$work/display") QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work

"$build/tools/timgen/timgen" --mode 3 --width 640 --height 512 "$work/card24.tim"
"$build/tools/tim2bmp/tim2bmp" "$work/card24.tim" "$work/card24.bmp"

programs=(morvik "$build/ui/morvik" "$work/card24.tim"
  -- "bare Qt, same menu bar" "$build/bench/startup/bare_qt" --menu "$work/card24.bmp"
  -- "bare Qt, no menu bar" "$build/bench/startup/bare_qt" "$work/card24.bmp")
[ -z "$other" ] || programs+=(-- "morvik ($other)" "$(realpath "$other")" "$work/card24.tim")
uptime
"$build/bench/startup/startup_probe" "$runs" "$work/card24.bmp" "${programs[@]}"
