#!/bin/bash
# Where cmake --install puts the image loaders: for a /usr install (the
# Debian package) the very folders the system's gdk-pixbuf, Qt 6, Qt 5 and
# GIMP look in; for any other prefix the same layout under that prefix,
# nothing outside it.
#   [GIMP_PLUG_IN_DIR=DIR] install_test.sh BUILD_DIR PIXBUF_MODULE_DIR QT6_PLUGIN_DIR [QT5_PLUGIN_DIR]
set -u
BUILD=$1
shift
T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-plugin-install.XXXXXX")
trap 'rm -rf "$T"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The loader in each folder, by the name its host looks for.
expected=("$1/libpixbufloader-tim.so" "$2/imageformats/libmorvik-tim.so")
[ $# -ge 3 ] && expected+=("$3/imageformats/libmorvik-tim.so")
[ -n "${GIMP_PLUG_IN_DIR:-}" ] && expected+=("$GIMP_PLUG_IN_DIR/file-tim/file-tim")

DESTDIR="$T/root" cmake --install "$BUILD" --prefix /usr >"$T/usr.log" 2>&1 || { cat "$T/usr.log" >&2; fail "install to /usr failed"; }
for f in "${expected[@]}"; do
  [ -f "$T/root$f" ] || fail "a /usr install has no $f"
done

prefix="$T/prefix"
cmake --install "$BUILD" --prefix "$prefix" >"$T/prefix.log" 2>&1 || { cat "$T/prefix.log" >&2; fail "install to a prefix failed"; }
for f in "${expected[@]}"; do
  [ -f "$prefix${f#/usr}" ] || fail "an install to a prefix has no ${f#/usr} under it"
done
outside=$(grep -o 'Installing: [^ ]*' "$T/prefix.log" | grep -v "Installing: $prefix/")
[ -z "$outside" ] || fail "an install to a prefix writes outside it: $outside"
echo "PASS"
