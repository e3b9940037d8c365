#!/bin/bash
# timkit thumbnail as file managers run it: the PNG it writes, its exit
# status for usage errors (2) and for files that get no thumbnail (1), with
# the reason on standard error and no output file left behind; and a
# hostile header refused in little memory, at once.
#   thumbnail_cli_test.sh TIMKIT TIMGEN [ulimit|asan]
# AddressSanitizer reserves terabytes of shadow address space, so under it
# the little memory is its own allocation limit rather than ulimit -v.
set -u
LIMIT=${3:-ulimit}
TIMKIT=$(realpath "$1")
TIMGEN=$(realpath "$2")
T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-thumbnail.XXXXXX")
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$TIMGEN" --mode 2 --width 640 --height 512 big.tim >/dev/null
"$TIMGEN" --mode 1 --width 96 --height 64 small.tim >/dev/null
printf 'not a picture\n' >notes.txt
: >empty.tim
# Headers that claim 65,535 x 65,535 15-bit pixels, and 262,140 x 65,535 4-bit ones.
printf '\x10\0\0\0\x02\0\0\0\x0c\0\0\0\0\0\0\0\xff\xff\xff\xff' >hostile15.tim
printf '\x10\0\0\0\x00\0\0\0\x0c\0\0\0\0\0\0\0\xff\xff\xff\xff' >hostile4.tim

# Pictures: reduced to fit, aspect kept; a smaller one left at its size.
while read -r size input expected; do
  rm -f out.png
  "$TIMKIT" thumbnail -s "$size" "$input" out.png 2>err.txt || fail "thumbnail -s $size $input: status $? ($(cat err.txt))"
  got=$(identify -format '%m %wx%h' out.png 2>/dev/null)
  [ "$got" = "PNG $expected" ] || fail "thumbnail -s $size $input is '$got', not PNG $expected"
done <<'LIST'
256 big.tim 256x205
128 big.tim 128x102
1 big.tim 1x1
256 small.tim 96x64
64 small.tim 64x43
LIST

# A pipe is read, not mapped.
rm -f out.png
cat big.tim | "$TIMKIT" thumbnail -s 256 /dev/stdin out.png 2>err.txt || fail "thumbnail of a pipe: status $? ($(cat err.txt))"
[ "$(identify -format '%m %wx%h' out.png 2>/dev/null)" = "PNG 256x205" ] || fail "thumbnail of a pipe is not PNG 256x205"

# Failures: status, the message's end, and out.png neither made nor touched.
while IFS='|' read -r status message args; do
  printf 'keep' >out.png
  # shellcheck disable=SC2086
  "$TIMKIT" thumbnail $args 2>err.txt
  got=$?
  [ "$got" -eq "$status" ] || fail "thumbnail $args: status $got, not $status ($(cat err.txt))"
  grep -qF -- "$message" err.txt || fail "thumbnail $args: no '$message' in: $(cat err.txt)"
  [ "$(cat out.png)" = keep ] || fail "thumbnail $args changed out.png"
  [ "$(ls | grep -c -v -x -E 'out.png|err.txt|[a-z0-9]+\.(tim|txt)')" -eq 0 ] || fail "thumbnail $args left $(ls)"
done <<'LIST'
1|timkit: notes.txt: not a TIM file|-s 128 notes.txt out.png
1|timkit: empty.tim: not a TIM file|-s 128 empty.tim out.png
1|timkit: hostile15.tim: picture too large|-s 128 hostile15.tim out.png
1|timkit: missing.tim: No such file or directory|-s 128 missing.tim out.png
2|-s|-s 0 big.tim out.png
2|-s|-s many big.tim out.png
2|-s|-s 5000 big.tim out.png
2|required|big.tim out.png
2|OUT|-s 128 big.tim
LIST

# In 256 MiB a header claiming gigabytes is refused, not tried.
in_little_memory() {
  if [ "$LIMIT" = asan ]; then
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=256:allocator_may_return_null=0 "$@"
  else
    (ulimit -v 262144 && exec "$@")
  fi
}
for hostile in hostile15.tim hostile4.tim; do
  in_little_memory "$TIMKIT" thumbnail -s 128 "$hostile" out.png 2>err.txt
  got=$?
  [ "$got" -eq 1 ] && grep -qF "picture too large" err.txt || fail "$hostile in little memory: status $got, $(cat err.txt)"
done

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
