#!/bin/bash
# timkit's bash completion, asked as bash asks it: COMP_WORDS and COMP_CWORD
# set, the completion function called, COMPREPLY read. Then the completion
# against the program: it offers the subcommands `timkit --help` lists, and
# for each exactly the options its --help offers.
#   completion_test.sh COMPLETION TIMKIT
set -u
export LC_ALL=C
COMPLETION=$(realpath "$1")
TIMKIT=$(realpath "$2")
T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-completion.XXXXXX")
trap 'rm -rf "$T"' EXIT
failures=0
failed() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What there is to complete: a folder, and files beside it.
mkdir "$T/covers"
touch "$T/card.tim" "$T/cover.png" "$T/--alpha.tim"
cd "$T" || exit 1

# completions WORD...: what the completion offers for the last word, sorted,
# on one line; with whatever it says on standard error, which in a shell
# would land on the command line being typed.
completions() {
  bash -c '. "$1" || exit 1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _timkit
    printf "%s\n" "${COMPREPLY[@]}"' completion "$COMPLETION" "$@" 2>&1 | sort | tr '\n' ' ' | sed 's/ $//'
}

# The words as bash splits the line: at spaces, and around "=", so
# "--alpha=b" is --alpha = b. The last word is the one being completed. An
# option's value is never an option ("--out-dir --" names a folder).
while IFS='|' read -r line expected; do
  eval "words=($line)"
  expected=$(xargs <<<"$expected")
  got=$(completions "${words[@]}")
  [ "$got" = "$expected" ] || failed "$line: offered '$got', not '$expected'"
done <<'CASES'
timkit co                              | convert
timkit re                              | replace
timkit convert --al                    | --all-cluts --alpha
timkit extract --al                    | --all --all-cluts --alpha
timkit scan --a                        | --all
timkit thumbnail -                     | --help --size -h -s
timkit frobnicate --a                  |
timkit convert --alpha ""              | black none stp
timkit convert --alpha = b             | black
timkit convert --alpha =               | black none stp
timkit convert --format ""             | bmp png
timkit convert --out-dir ""            | covers
timkit convert --out-dir = c           | covers
timkit convert --clut ""               |
timkit thumbnail -s ""                 |
timkit convert c                       | card.tim cover.png covers
timkit convert --indexed c             | card.tim cover.png covers
timkit convert --alpha=none card.tim c | card.tim cover.png covers
timkit convert -- --al                 | --alpha.tim
timkit extract --out-dir -- --al       | --all --all-cluts --alpha
timkit thumbnail -s 64 card.tim c      | card.tim cover.png covers
timkit patch a                         | apply
timkit patch apply --f                 | --fix-codes
timkit replace --fr                    | --from
timkit replace --from ""               | covers
CASES

# The completion and the program it was made from agree.
subcommands=$("$TIMKIT" --help | sed -n '/^Subcommands:/,$ s/^  \([a-z][a-z-]*\) .*/\1/p' | sort | xargs)
[ -n "$subcommands" ] || failed "timkit --help lists no subcommands"
[ "$(completions timkit "")" = "$subcommands" ] ||
  failed "the completion offers '$(completions timkit "")', timkit --help lists '$subcommands'"
for command in $subcommands; do
  # Not xargs: a lone "--help" would become echo's own option.
  help=$("$TIMKIT" "$command" --help | grep -o -- '--[a-z][a-z-]*' | sort -u | tr '\n' ' ' | sed 's/ $//')
  offered=$(completions timkit "$command" --)
  [ "$offered" = "$help" ] || failed "timkit $command: the completion offers '$offered', --help '$help'"
done

[ "$failures" -eq 0 ] && echo "completion agrees with timkit"
exit $((failures > 0))
