#!/bin/sh
# fuzz/run-sanitized.sh [SECONDS]
# Builds the decoding core, its tools and tests with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/, runs the
# tests, runs each fuzz target once over every input in fuzz/regressions/,
# then fuzzes for SECONDS in all (default 60), half ReadTimFile + BuildBitmap,
# half the whole-picture reader + ConvertToRgba, seeded with samples/ and
# fuzz/regressions/, and prints how many inputs a second each target ran;
# then the scanner for SCAN_FUZZ_SECONDS (default 30), seeded with the
# samples and a disc image of them; then the CHD reader for CHD_FUZZ_SECONDS
# (default 30), seeded with CHDs chdman makes of such a disc. Exits non-zero on any failure; a crashing
# input is saved under build-sanitize/fuzz-artifacts/ (keep it in
# fuzz/regressions/).
set -eu

seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
build=build-sanitize

cmake -S . -B "$build" -G Ninja --no-warn-unused-cli \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVIK_GUI=OFF -DMORVIK_SANITIZE=ON -DMORVIK_FUZZ=ON -DMORVIK_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
ninja -C "$build" -j2

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build" && ctest --output-on-failure -j2)

set --
for input in fuzz/regressions/*; do
  case $input in *.md) ;; *) [ -f "$input" ] && set -- "$@" "$input" ;; esac
done
if [ $# -gt 0 ]; then
  for fuzzer in tim_fuzz tim_picture_fuzz; do
    echo "== $# must-survive inputs from fuzz/regressions through $fuzzer"
    "$build/fuzz/$fuzzer" "$@"
  done
fi

corpus=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$corpus" "$log"' EXIT
cp samples/*.tim fuzz/regressions/*.tim "$corpus"/
mkdir -p "$build/fuzz-artifacts"
half=$(( (seconds + 1) / 2 ))
rates=""
for fuzzer in tim_fuzz tim_picture_fuzz; do
  echo "== fuzzing $fuzzer for $half s"
  "$build/fuzz/$fuzzer" -max_len=700000 -timeout=20 -rss_limit_mb=2048 -max_total_time="$half" \
    -artifact_prefix="$build/fuzz-artifacts/$fuzzer-" -print_final_stats=1 "$corpus" >"$log" 2>&1 || status=$?
  cat "$log"
  [ "${status:-0}" -eq 0 ] || exit "$status"
  # libFuzzer's final statistics: inputs run, and inputs a second on average.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  rates="$rates$fuzzer: $runs inputs in $half s, $rate inputs a second
"
done
echo "== fuzzing speed"
printf '%s' "$rates"

# The scanner: seeded with the samples and with a disc image of them, as the
# target reads one (a first byte choosing 2,048-byte or raw sectors, then the
# image from its volume descriptors on).
scan_seconds=${SCAN_FUZZ_SECONDS:-30}
scan_corpus=$(mktemp -d)
trap 'rm -rf "$corpus" "$scan_corpus"' EXIT
cp samples/*.tim "$scan_corpus"/
genisoimage -quiet -no-pad -o "$scan_corpus/samples.iso" samples
for form in 0 1; do
  { printf "\\$form"; tail -c +32769 "$scan_corpus/samples.iso"; } > "$scan_corpus/disc-$form"
done
rm "$scan_corpus/samples.iso"
echo "== fuzzing the scanner for $scan_seconds s"
"$build/fuzz/scan_fuzz" -max_len=100000 -timeout=20 -rss_limit_mb=2048 -max_total_time="$scan_seconds" \
  -artifact_prefix="$build/fuzz-artifacts/scan_fuzz-" -print_final_stats=1 "$scan_corpus"

# The CHD reader: seeded with a CHD of the samples' disc image from each of
# chdman's codecs, where chdman is installed.
chd_seconds=${CHD_FUZZ_SECONDS:-30}
chd_corpus=$(mktemp -d)
trap 'rm -rf "$corpus" "$scan_corpus" "$chd_corpus"' EXIT
if command -v chdman >/dev/null; then
  genisoimage -quiet -o "$chd_corpus/samples.iso" samples
  for codec in cdlz cdzl cdfl none; do
    chdman createcd -f -c "$codec" -i "$chd_corpus/samples.iso" -o "$chd_corpus/samples-$codec.chd" >/dev/null
  done
  rm "$chd_corpus/samples.iso"
fi
printf 'MComprHD' > "$chd_corpus/tag"
echo "== fuzzing the CHD reader for $chd_seconds s"
"$build/fuzz/chd_fuzz" -max_len=200000 -timeout=20 -rss_limit_mb=2048 -max_total_time="$chd_seconds" \
  -artifact_prefix="$build/fuzz-artifacts/chd_fuzz-" -print_final_stats=1 "$chd_corpus"
