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

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
until [ -s "$work/display" ]; do sleep 0.05; done
export DISPLAY=:$(cat "$work/display") QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work

cp "$root/samples/card15.tim" "$work/card15.tim"
"$build/tools/tim2bmp/tim2bmp" "$work/card15.tim" "$work/card15.bmp"

# Milliseconds from launch until a viewable window with this title exists.
time_to_window() {
  local title=$1; shift
  local start end
  start=$(date +%s%N)
  "$@" >"$work/last.log" 2>&1 &
  local pid=$!
  local deadline=$((start + 10000000000))
  until xdotool search --onlyvisible --name "^$title" >/dev/null 2>&1; do
    if [ "$(date +%s%N)" -gt $deadline ]; then
      echo "no window titled $title after 10 s" >&2
      cat "$work/last.log" >&2
      kill $pid; exit 1
    fi
    sleep 0.002
  done
  end=$(date +%s%N)
  kill $pid; wait $pid 2>/dev/null || true
  echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

viewer=(); bare=(); menu=()
for _ in $(seq "$runs"); do
  viewer+=("$(time_to_window 'card15\.tim\(' "$build/ui/morvik" "$work/card15.tim")")
  bare+=("$(time_to_window 'card15\.bmp' "$build/bench/startup/bare_qt" "$work/card15.bmp")")
  menu+=("$(time_to_window 'card15\.bmp' "$build/bench/startup/bare_qt" --menu "$work/card15.bmp")")
done
report() { printf '%-22s median %3s ms  (%s)\n' "$1" "$(printf '%s\n' "${@:2}" | median)" "${*:2}"; }
printf 'runs: %s\n' "$runs"
report morvik "${viewer[@]}"
report "bare Qt" "${bare[@]}"
report "bare Qt with menu bar" "${menu[@]}"
