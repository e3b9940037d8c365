#!/usr/bin/env bash
# Time from start to the picture's window on screen, for the viewer and for a
# bare Qt program showing the same picture, side by side, under Xvfb.
#   bench/startup/compare.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: compare.sh BUILD_DIR [RUNS]}
runs=${2:-20}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb :97 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:97 QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work
sleep 1

cp "$root/samples/card15.tim" "$work/card15.tim"
"$build/tools/tim2bmp/tim2bmp" "$work/card15.tim" "$work/card15.bmp"

# Milliseconds from launch until a viewable window with this title exists.
time_to_window() {
  local title=$1; shift
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 &
  local pid=$!
  until xdotool search --onlyvisible --name "^$title" >/dev/null 2>&1; do sleep 0.002; done
  end=$(date +%s%N)
  kill $pid; wait $pid 2>/dev/null || true
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

viewer=(); bare=()
for _ in $(seq "$runs"); do
  viewer+=("$(time_to_window 'card15\.tim\(' "$build/ui/morvik" "$work/card15.tim")")
  bare+=("$(time_to_window 'card15\.bmp' "$build/bench/startup/bare_qt" "$work/card15.bmp")")
done
printf 'runs: %s\n' "$runs"
printf 'morvik  median %s ms  (%s)\n' "$(printf '%s\n' "${viewer[@]}" | median)" "${viewer[*]}"
printf 'bare Qt median %s ms  (%s)\n' "$(printf '%s\n' "${bare[@]}" | median)" "${bare[*]}"
