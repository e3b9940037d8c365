#!/bin/bash
# Interleaved rounds on the image and patches patch_bench leaves in its
# MORVIK_BENCH_DIR: `cat` of the image and of /dev/null, then for each
# timkit given `timkit --version`, `patch apply` of the .ppf and of the
# .xdelta and `replace --from` of the 50 textures (fsyncs included), each
# write put back (not timed) with the same timkit. Rounds, not one program
# after another, so the other work on a shared machine weighs on each
# alike; at the end the median of each in ms. Wall clock of the child as
# this shell starts it (bash's EPOCHREALTIME: no process of its own to
# read the clock), so the same start-up is in every figure.
#
#   bench/patch_rounds.sh DIR ROUNDS TIMKIT [OTHER_TIMKIT...]
set -eu
dir=$1 rounds=$2
shift 2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
image=$dir/patch-disc.bin
timed() {  # NAME COMMAND...: appends "NAME ms" to the log
  name=$1
  shift
  local start=${EPOCHREALTIME/./}
  "$@" >/dev/null
  local end=${EPOCHREALTIME/./}
  echo "$name $((end - start))" >>"$log"
}
put_back() {
  "$1" replace --undo "$image.undo" >/dev/null
  rm -f "$image".undo*
}
rm -f "$image".undo*
round=1
while [ "$round" -le "$rounds" ]; do
  echo "round $round: $(uptime)"
  timed "cat-IMAGE" cat "$image"
  timed "cat-/dev/null" cat /dev/null
  for timkit in "$@"; do
    timed "$timkit:--version" "$timkit" --version
    timed "$timkit:apply-ppf" "$timkit" patch apply "$image" "$dir/edits.ppf"
    put_back "$timkit"
    timed "$timkit:apply-xdelta" "$timkit" patch apply "$image" "$dir/edits.xdelta"
    put_back "$timkit"
    timed "$timkit:replace-from" "$timkit" replace "$image" --from "$dir/edits"
    put_back "$timkit"
  done
  round=$((round + 1))
done
sort -k1,1 -k2,2n "$log" | awk '
  { n[$1]++; v[$1, n[$1]] = $2 }
  END { for (k in n) { m = n[k]; med = m % 2 ? v[k, (m + 1) / 2] : (v[k, m / 2] + v[k, m / 2 + 1]) / 2; printf "%-60s %8.2f ms\n", k, med / 1000 } }' | sort
