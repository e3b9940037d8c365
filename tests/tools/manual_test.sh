#!/bin/bash
# The manual page and the program agree: every option that
# `timkit COMMAND --help` offers is in timkit.1, and the page names every
# command it documents in its synopsis.
#   manual_test.sh TIMKIT MANUAL
set -u
TIMKIT=$1
MANUAL=$2
failures=0
# The page as text: roff's \- is a plain hyphen.
page=$(sed 's/\\-/-/g' "$MANUAL")
for command in info convert scan extract import replace thumbnail vram palette "patch make" "patch info" "patch apply"; do
  grep -q "^\.B timkit $command" <<<"$page" || { echo "FAIL: $command not in the synopsis" >&2; failures=$((failures + 1)); }
  for option in $("$TIMKIT" $command --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    [ "$option" = --help ] && continue
    grep -q -- "$option\b" <<<"$page" || { echo "FAIL: timkit $command $option is not in the manual" >&2; failures=$((failures + 1)); }
  done
done
# The options of scan, extract and import have their own entries.
for option in --json --all --out-dir --png --clut --all-cluts --alpha --like --new-palette --dither --mode --pos --clut-pos --colours; do
  grep -q -- "^\.B[I]* $option\b" <<<"$page" || { echo "FAIL: no entry for $option" >&2; failures=$((failures + 1)); }
done
# The licence is the README's: the sources under MIT, the timkit binary
# under the GPL's terms (it is compiled against libiso9660's headers).
licence=$(sed -n '/^\.SH LICENCE/,/^\.SH [^L]/p' <<<"$page")
for word in MIT GPL libiso9660; do
  grep -q "$word" <<<"$licence" || { echo "FAIL: the LICENCE section does not name $word" >&2; failures=$((failures + 1)); }
done
# --version is in the synopsis.
grep -q "^\.B timkit --version" <<<"$page" || { echo "FAIL: --version not in the synopsis" >&2; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "manual agrees with --help"
exit $((failures > 0))
