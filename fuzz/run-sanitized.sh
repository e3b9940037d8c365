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
# (default 30), seeded with CHDs chdman makes of such a disc; then the patch
# readers for PATCH_FUZZ_SECONDS (default 30), seeded with patches timkit and
# xdelta3 make of two small files; then PNG files through the importer for
# PNG_FUZZ_SECONDS (default 20); then the undo file reader for UNDO_FUZZ_SECONDS
# (default 20), seeded with an undo file timkit replace writes. Exits non-zero
# on any failure; a crashing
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
patch_corpus=$(mktemp -d)
png_corpus=$(mktemp -d)
undo_corpus=$(mktemp -d)
trap 'rm -rf "$corpus" "$log" "$scan_corpus" "$chd_corpus" "$patch_corpus" "$png_corpus" "$undo_corpus"' EXIT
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

# The patch readers: seeded with a PPF and VCDIFF of ours and xdelta3's of
# two small files that differ in a few places.
patch_seconds=${PATCH_FUZZ_SECONDS:-30}
head -c 65536 /dev/zero | tr '\0' 'a' > "$patch_corpus/a"
{ head -c 30000 "$patch_corpus/a"; printf 'patched bytes'; tail -c +30014 "$patch_corpus/a"; } > "$patch_corpus/b"
"$build/tools/timkit/timkit" patch make "$patch_corpus/a" "$patch_corpus/b" "$patch_corpus/ours.ppf" >/dev/null
"$build/tools/timkit/timkit" patch make "$patch_corpus/a" "$patch_corpus/b" "$patch_corpus/ours.xdelta" >/dev/null
if command -v xdelta3 >/dev/null; then
  xdelta3 -e -S none -s "$patch_corpus/a" "$patch_corpus/b" "$patch_corpus/theirs.xdelta"
  xdelta3 -e -S lzma -s "$patch_corpus/a" "$patch_corpus/b" "$patch_corpus/lzma.xdelta"
fi
rm "$patch_corpus/a" "$patch_corpus/b"
echo "== fuzzing the patch readers for $patch_seconds s"
"$build/fuzz/patch_fuzz" -max_len=100000 -timeout=20 -rss_limit_mb=2048 -max_total_time="$patch_seconds" \
  -artifact_prefix="$build/fuzz-artifacts/patch_fuzz-" -print_final_stats=1 "$patch_corpus"

# A PNG file through the importer: seeded with the samples as `timkit
# convert` writes them, direct colour and indexed, each with a last byte
# that picks the mode, the transparency rule and dithering.
png_seconds=${PNG_FUZZ_SECONDS:-20}
"$build/tools/timkit/timkit" convert --out-dir "$png_corpus" samples/*.tim >/dev/null
mkdir "$png_corpus/indexed"
"$build/tools/timkit/timkit" convert --indexed --out-dir "$png_corpus/indexed" samples/card4.tim samples/card8.tim >/dev/null
for png in "$png_corpus"/*.png "$png_corpus"/indexed/*.png; do printf '\004' >> "$png"; done
echo "== fuzzing PNG import for $png_seconds s"
"$build/fuzz/png_import_fuzz" -max_len=100000 -timeout=20 -rss_limit_mb=2048 -max_total_time="$png_seconds" \
  -artifact_prefix="$build/fuzz-artifacts/png_import_fuzz-" -print_final_stats=1 "$png_corpus" "$png_corpus/indexed"

# Undo files: seeded with the one replace writes when a sample's last byte
# changes, in a copy of the sample.
undo_seconds=${UNDO_FUZZ_SECONDS:-20}
sample=$(ls samples/*.tim | head -n 1)
size=$(stat -c %s "$sample")
timkit="$PWD/$build/tools/timkit/timkit"
for byte in 125 252; do
  cp "$sample" "$undo_corpus/image.tim"
  cp "$sample" "$undo_corpus/new.tim"
  printf "\\$byte" | dd of="$undo_corpus/new.tim" bs=1 seek=$((size - 1)) conv=notrunc status=none
  (cd "$undo_corpus" && "$timkit" replace image.tim image.tim@0x0 new.tim >/dev/null)
  [ -f "$undo_corpus/image.tim.undo" ] && break
done
rm -f "$undo_corpus/image.tim" "$undo_corpus/new.tim"
echo "== fuzzing the undo file reader for $undo_seconds s"
"$build/fuzz/undo_fuzz" -max_len=100000 -timeout=20 -rss_limit_mb=2048 -max_total_time="$undo_seconds" \
  -artifact_prefix="$build/fuzz-artifacts/undo_fuzz-" -print_final_stats=1 "$undo_corpus"
