#!/bin/bash
# cmake --install into a folder of the test's own: the program, the desktop
# entry, the TIM file type and the icons land where desktops look for them,
# and with the installed file type the desktop's MIME database recognises
# TIM files by name, in either case, and by content.
#   install_test.sh BUILD_DIR DESKTOP_SOURCE_DIR SAMPLES
set -u
BUILD=$1
SRC=$2
SAMPLES=$3
T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-install.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR="$T/root" cmake --install "$BUILD" --prefix /usr >"$T/install.log" 2>&1 || { cat "$T/install.log" >&2; fail "cmake --install failed"; }
share="$T/root/usr/share"

for program in morvik tim2bmp; do
  [ -x "$T/root/usr/bin/$program" ] || fail "no usr/bin/$program"
done
while read -r installed source; do
  [ -f "$share/$installed" ] || fail "no usr/share/$installed"
  cmp -s "$share/$installed" "$SRC/$source" || fail "usr/share/$installed differs from $source"
done <<'LIST'
applications/morvik.desktop morvik.desktop
metainfo/io.github.morvik.morvik.metainfo.xml io.github.morvik.morvik.metainfo.xml
mime/packages/morvik-tim.xml morvik-tim.xml
thumbnailers/morvik.thumbnailer morvik.thumbnailer
icons/hicolor/scalable/apps/morvik.svg morvik.svg
icons/hicolor/48x48/apps/morvik.png morvik-48.png
LIST
[ "$(identify -format '%m %wx%h' "$share/icons/hicolor/48x48/apps/morvik.png" 2>/dev/null)" = "PNG 48x48" ] ||
  fail "the 48x48 icon is not a 48 x 48 PNG"

# The entry's keys that make the program open TIM files from a file manager.
entry="$share/applications/morvik.desktop"
[ "$(head -n 1 "$entry")" = "[Desktop Entry]" ] || fail "the desktop entry does not start with [Desktop Entry]"
for line in Type=Application Name=MORVIK "Exec=morvik %F" Icon=morvik Terminal=false \
  "Categories=Graphics;Viewer;" "MimeType=image/x-sony-tim;"; do
  grep -qxF "$line" "$entry" || fail "the desktop entry has no line $line"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
else
  echo "note: desktop-file-validate is not installed (package desktop-file-utils); entry not validated"
fi

# The software centre entry names the installed desktop entry (validate-tree
# looks it up in the tree) and the file type.
grep -qF '<mediatype>image/x-sony-tim</mediatype>' "$share/metainfo/io.github.morvik.morvik.metainfo.xml" ||
  fail "the AppStream entry does not provide image/x-sony-tim"
# Its id is the project's own reverse-DNS name, not a placeholder domain
# (which appstreamcli accepts), and the file is named after it; the
# desktop entry it launches and the icon that entry names are installed.
metainfo=$(ls "$share/metainfo")
id=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$share/metainfo/$metainfo")
[ "$metainfo" = "$id.metainfo.xml" ] || fail "the AppStream file $metainfo is not named after its id $id"
case "$id" in
  org.example.* | com.example.* | net.example.* | example.*) fail "the AppStream id $id is a placeholder" ;;
esac
launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$share/metainfo/$metainfo")
[ -f "$share/applications/$launchable" ] || fail "the AppStream entry launches $launchable, which is not installed"
icon=$(sed -n 's/^Icon=//p' "$share/applications/$launchable")
[ -f "$share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the desktop entry's icon $icon is not installed"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate-tree --no-net "$T/root/usr" || fail "appstreamcli rejects the installed tree"
else
  echo "note: appstreamcli is not installed (package appstream); AppStream entry not validated"
fi

# What a thumbnailer entry must say for tumbler and GNOME to run timkit.
thumbnailer="$share/thumbnailers/morvik.thumbnailer"
[ "$(head -n 1 "$thumbnailer")" = "[Thumbnailer Entry]" ] || fail "the thumbnailer entry does not start with [Thumbnailer Entry]"
for line in TryExec=timkit "Exec=timkit thumbnail -s %s %i %o" "MimeType=image/x-sony-tim;"; do
  grep -qxF "$line" "$thumbnailer" || fail "the thumbnailer entry has no line $line"
done

for xml in "$share/mime/packages/morvik-tim.xml" "$share/icons/hicolor/scalable/apps/morvik.svg"; do
  if command -v xmllint >/dev/null; then
    xmllint --noout "$xml" || fail "$xml is not well-formed XML"
  else
    echo "note: xmllint is not installed (package libxml2-utils); $xml not checked"
  fi
done

# The file type in use: build the MIME database from the installed
# definition alone and ask GLib, as a file manager does, what files are.
if command -v update-mime-database >/dev/null && command -v gio >/dev/null; then
  update-mime-database "$share/mime" || fail "update-mime-database rejects the definition"
  # Entries written for the type's old name still find it.
  grep -qxF "image/x-tim image/x-sony-tim" "$share/mime/aliases" || fail "image/x-tim is not an alias of image/x-sony-tim"
  mkdir -p "$T/files" "$T/home"
  cp "$SAMPLES/card8.tim" "$T/files/lower.tim"
  cp "$SAMPLES/card15.tim" "$T/files/UPPER.TIM"
  cp "$SAMPLES/card24.tim" "$T/files/no-extension"
  printf 'not a picture\n' >"$T/files/notes.txt"
  while read -r file expected; do
    type=$(HOME="$T/home" XDG_DATA_HOME="$T/home" XDG_DATA_DIRS="$share" \
      gio info -a standard::content-type "$T/files/$file" | sed -n 's/^ *standard::content-type: //p')
    [ "$type" = "$expected" ] || fail "$file is taken as '$type', not $expected"
  done <<'LIST'
lower.tim image/x-sony-tim
UPPER.TIM image/x-sony-tim
no-extension image/x-sony-tim
notes.txt text/plain
LIST
else
  echo "note: update-mime-database or gio missing (packages shared-mime-info, libglib2.0-bin); file type not tried"
fi
echo "PASS"
