#!/bin/bash
# The thumbnailer as file managers use it: tumbler's D-Bus service in a
# private session bus and home, with morvik.thumbnailer in that home's
# share/thumbnailers and timkit on the PATH. A good file gets its thumbnail
# in the cache, named by its URI's MD5, with the picture's pixels scaled;
# a hostile one gets an error and no thumbnail.
#   thumbnailer_test.sh TIMKIT TIM2BMP TIMGEN DESKTOP_SOURCE_DIR
#   thumbnailer_test.sh /usr/bin/timkit TIM2BMP TIMGEN installed
# installed: the package's thumbnailer file and timkit, found where the
# system keeps them; the home holds neither.
set -u
TIMKIT=$(realpath "$1")
TIM2BMP=$(realpath "$2")
TIMGEN=$(realpath "$3")
DESKTOP=$4
[ "$DESKTOP" = installed ] || DESKTOP=$(realpath "$DESKTOP")
TUMBLERD=/usr/lib/x86_64-linux-gnu/tumbler-1/tumblerd

for tool in dbus-run-session gdbus convert compare identify; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (packages: dbus libglib2.0-bin imagemagick)" >&2; exit 1; }
done
[ -x "$TUMBLERD" ] || { echo "FAIL: tumbler is not installed (package tumbler)" >&2; exit 1; }

# Everything below runs inside the private bus; the outer call sets it up.
if [ -z "${MORVIK_PRIVATE_BUS:-}" ]; then
  T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-thumbnailer.XXXXXX")
  trap '[ -n "${MORVIK_E2E_KEEP:-}" ] && echo "kept: $T" >&2 || rm -rf "$T"' EXIT
  mkdir -p "$T/home/.local/share/thumbnailers" "$T/home/.config/tumbler" "$T/home/.cache" "$T/bin" "$T/files"
  if [ "$DESKTOP" = installed ]; then
    [ -f /usr/share/thumbnailers/morvik.thumbnailer ] || { echo "FAIL: no /usr/share/thumbnailers/morvik.thumbnailer" >&2; exit 1; }
  else
    cp "$DESKTOP/morvik.thumbnailer" "$T/home/.local/share/thumbnailers/"
    ln -s "$TIMKIT" "$T/bin/timkit"
  fi
  # Only the desktop-file thumbnailer: the thumbnail is ours even where
  # gdk-pixbuf reads TIM files too, and tumbler starts without scanning
  # GStreamer's plugins.
  for plugin in JPEG Raw Pixbuf Cover Ffmpeg Gst Font Poppler Odf Epub; do
    printf '[%sThumbnailer]\nDisabled=true\n' "$plugin"
  done >"$T/home/.config/tumbler/tumbler.rc"
  # The bus daemon starts tumbler with the environment it was given.
  HOME="$T/home" XDG_DATA_HOME="$T/home/.local/share" XDG_CONFIG_HOME="$T/home/.config" \
    XDG_CACHE_HOME="$T/home/.cache" PATH="$T/bin:$PATH" MORVIK_PRIVATE_BUS="$T" \
    timeout 60 dbus-run-session -- bash "$0" "$@" 2>"$T/bus.log"
  status=$?
  [ "$status" -eq 0 ] || grep -v 'fd limit' "$T/bus.log" >&2
  exit "$status"
fi

T=$MORVIK_PRIVATE_BUS
fail() {
  echo "FAIL: $*" >&2
  [ -s "$T/signals" ] && { echo "--- signals:" >&2; cat "$T/signals" >&2; }
  exit 1
}
. "$(dirname "$0")/wait.sh"
# uri_of PATH: a file: URI, every byte outside the unreserved set escaped.
uri_of() {
  local LC_ALL=C path=$1 out= c i
  for ((i = 0; i < ${#path}; i++)); do
    c=${path:i:1}
    case $c in
    [A-Za-z0-9/._~-]) out+=$c ;;
    *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  echo "file://$out"
}

# 256 x 192 becomes 128 x 96 for the normal size: each thumbnail pixel the
# mean of a 2 x 2 block, as ImageMagick's -scale makes it from the converter's picture.
good="$T/files/a card.tim"
"$TIMGEN" --mode 2 --width 256 --height 192 "$good" >/dev/null || fail "timgen failed"
"$TIM2BMP" "$good" "$T/good.bmp" || fail "tim2bmp failed"
convert "$T/good.bmp" -scale 128x96 "$T/expected.png"
# A header that claims a 65,535 x 65,535 picture.
bad="$T/files/hostile.tim"
printf '\x10\0\0\0\x02\0\0\0\x0c\0\0\0\0\0\0\0\xff\xff\xff\xff' >"$bad"
good_uri=$(uri_of "$good")
bad_uri=$(uri_of "$bad")

# tumbler sends its signals to the caller alone; a bus monitor sees them all.
dbus-monitor --session "type='signal',interface='org.freedesktop.thumbnails.Thumbnailer1'" >"$T/signals" 2>&1 &
MONITOR=$!
trap 'kill $MONITOR 2>/dev/null' EXIT

reply=$(gdbus call --session --dest org.freedesktop.thumbnails.Thumbnailer1 \
  --object-path /org/freedesktop/thumbnails/Thumbnailer1 --method org.freedesktop.thumbnails.Thumbnailer1.Queue \
  "['$good_uri', '$bad_uri']" "['image/x-sony-tim', 'image/x-sony-tim']" normal default "uint32 0") ||
  fail "Queue was refused"
handle=$(echo "$reply" | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p')
[ -n "$handle" ] || fail "Queue answered '$reply'"
# signal HANDLE MEMBER ARGS: the monitor saw it, its lines run together.
signal() { tr -s ' \n' ' ' <"$T/signals" | grep -qF "member=$2 uint32 $1 $3"; }
wait_for 20 signal "$handle" Finished "" || fail "tumbler did not finish the request"
signal "$handle" Ready "array [ string \"$good_uri\" ]" || fail "no Ready for $good_uri"
signal "$handle" Error "array [ string \"$bad_uri\" ]" || fail "no Error for the hostile file"

thumb="$T/home/.cache/thumbnails/normal/$(printf '%s' "$good_uri" | md5sum | cut -d' ' -f1).png"
[ -f "$thumb" ] || fail "no thumbnail at $thumb"
[ "$(ls "$T/home/.cache/thumbnails/normal" | wc -l)" -eq 1 ] || fail "more than one thumbnail was written"
[ "$(identify -format %[Thumb::URI] "$thumb")" = "$good_uri" ] || fail "Thumb::URI is not $good_uri"
mtime=$(identify -format %[Thumb::MTime] "$thumb")
[ "${mtime%.*}" = "$(stat -c %Y "$good")" ] || fail "Thumb::MTime $mtime is not the file's $(stat -c %Y "$good")"
[ "$(identify -format %wx%h "$thumb")" = 128x96 ] || fail "the thumbnail is $(identify -format %wx%h "$thumb"), not 128x96"
# Rounding a mean may differ by one step between the two.
differing=$(compare -metric AE -fuzz 0.5% "$thumb" "$T/expected.png" null: 2>&1)
[ "$differing" = 0 ] || fail "$differing of the thumbnail's pixels are not the picture scaled"
echo "PASS"
