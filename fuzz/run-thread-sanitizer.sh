#!/bin/sh
# fuzz/run-thread-sanitizer.sh
# Builds what runs on several threads, and the tests that drive it, with
# clang under ThreadSanitizer in build-tsan/, and runs them: the scanner's
# parts of a long stream scanned side by side, `timkit convert --jobs N`
# over a batch, and `timkit vram`, whose frame buffer's PNG is written in
# bands, each drawing its own rows from the TIMs kept; and a write large
# enough for its sector codes and undo checks to be spread over threads.
# A race reported by any of them, in the tests or in the timkit they
# start, fails the run.
# Only these targets are built, to keep the step short.
set -eu

cd "$(dirname "$0")/.."
build=build-tsan

# -U_FORTIFY_SOURCE: the build's hardening turns memcpy and friends into
# glibc's checked versions, which ThreadSanitizer does not see into.
# PRE_TEST: the build does not start the instrumented test binaries to list
# their tests (see below for why starting one may need care).
cmake -S . -B "$build" -G Ninja --no-warn-unused-cli \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVIK_GUI=OFF -DMORVIK_SANITIZE=OFF -DMORVIK_FUZZ=OFF -DMORVIK_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer -U_FORTIFY_SOURCE" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
ninja -C "$build" -j2 timkit disc_test timkit_test timkit_vram_test frame_buffer_test sector_codes_test patch_test

# Every report goes to a file of its own under logs/, the timkit processes'
# too, whose exit status the tests may not look at; any such file fails.
logs=$PWD/$build/tsan-logs
rm -rf "$logs"
mkdir -p "$logs"
export TSAN_OPTIONS="log_path=$logs/report second_deadlock_stack=1 history_size=4"

# ThreadSanitizer before clang 18 cannot map its shadow memory where the
# kernel places programs with more than 28 bits of address randomisation;
# without randomisation it can.
run=""
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  run="setarch $(uname -m) -R"
fi

status=0
check() {
  binary=$1
  shift
  echo "== $binary $*"
  $run "$build/tests/$binary" "$@" || status=1
}
check disc/disc_test --gtest_filter='ScanParts.*:DiscImage.StreamsScannedSideBySide*'
check tools/timkit_test --gtest_filter='TimkitTest.Batch*'
check tools/timkit_vram_test
check image/frame_buffer_test
check disc/sector_codes_test --gtest_filter='ManySectors.*'
check disc/patch_test --gtest_filter='PatchTest.AWriteSpreadOverThreads*'

if [ -n "$(ls "$logs")" ]; then
  cat "$logs"/*
  echo "fuzz/run-thread-sanitizer.sh: ThreadSanitizer reported $(ls "$logs" | wc -l) time(s); see above" >&2
  exit 1
fi
exit "$status"
