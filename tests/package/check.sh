#!/bin/bash
# The Debian package on this machine, for CI: builds it with CPack, holds it
# to lintian, installs it with apt-get as a user would, runs the installed
# programs (installed_test.sh), then removes it again and checks that
# nothing of it is left. Needs root; changes the system while it runs.
#   tests/package/check.sh BUILD_DIR
set -euo pipefail
BUILD=$(realpath "$1")
HERE=$(dirname "$(realpath "$0")")
SOURCE=$(realpath "$HERE/../..")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "installing the package needs root"
dpkg-query -W -f='${Status}' morvik 2>/dev/null | grep -q "install ok installed" &&
  fail "a morvik package is installed already; this check would replace and then remove it"

echo "-- cpack -G DEB"
rm -f "$BUILD"/morvik_*.deb
(cd "$BUILD" && cpack -G DEB) >"$BUILD/cpack.log" 2>&1 || { cat "$BUILD/cpack.log" >&2; fail "cpack failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
deb="$BUILD/morvik_${version}_amd64.deb"
[ -f "$deb" ] || fail "cpack made no $(basename "$deb")"

echo "-- lintian"
# Errors and warnings fail: every program has its manual page, and lintian
# also checks that each page renders without complaint. A binary built
# without Debian's hardening (fortified functions, immediate binding) is
# only noted (I:), so those notes are looked for by name.
status=0
lintian -I --fail-on error,warning "$deb" >"$BUILD/lintian.log" 2>&1 || status=$?
cat "$BUILD/lintian.log"
[ "$status" -eq 0 ] || fail "lintian finds errors or warnings in the package"
! grep -q 'hardening-no-' "$BUILD/lintian.log" || fail "binaries in the package are built without Debian's hardening"

echo "-- apt-get install"
removed=
remove() {
  [ -n "$removed" ] && return
  removed=1
  DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y morvik >"$BUILD/remove.log" 2>&1 || cat "$BUILD/remove.log" >&2
}
trap remove EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >"$BUILD/install.log" 2>&1 || { cat "$BUILD/install.log" >&2; fail "apt-get install failed"; }

bash "$HERE/installed_test.sh" "$BUILD/tools/timgen/timgen" "$SOURCE/samples" || fail "the installed package does not work"
echo "-- AppStream and bash completion"
# The software centre entry as installed, and in the package's own tree
# with the desktop entry it names (validate-tree looks that up there).
appstreamcli validate --no-net /usr/share/metainfo/io.github.morvik.morvik.metainfo.xml ||
  fail "appstreamcli rejects the installed AppStream entry"
contents=$(mktemp -d)
dpkg-deb -x "$deb" "$contents"
status=0
appstreamcli validate-tree --no-net "$contents/usr" || status=$?
rm -rf "$contents"
[ "$status" -eq 0 ] || fail "appstreamcli rejects the package's AppStream entry with its desktop entry"
# bash-completion loads a command's completion by the command's name, on first use.
bash -c '. /usr/share/bash-completion/bash_completion && __load_completion timkit && complete -p timkit' |
  grep -q -- '-F _timkit timkit$' || fail "bash-completion does not find the completion of timkit"
bash "$SOURCE/tests/tools/completion_test.sh" /usr/share/bash-completion/completions/timkit /usr/bin/timkit ||
  fail "the installed completion does not complete timkit"
# What a desktop does with the installed package, by the end-to-end tests
# pointed at the system's folders: tumbler's thumbnails, eog and a Qt 5
# viewer opening TIM files, the viewer on Wayland, GIMP through its plug-in.
echo "-- tumbler, eog, lximage-qt, Wayland and GIMP on the installed package"
TIMGEN=$BUILD/tools/timgen/timgen
bash "$SOURCE/tests/e2e/thumbnailer_test.sh" /usr/bin/timkit /usr/bin/tim2bmp "$TIMGEN" installed ||
  fail "tumbler makes no thumbnail through the installed thumbnailer"
for viewer in eog lximage-qt; do
  bash "$SOURCE/tests/plugins/viewer_test.sh" /usr/bin/morvik /usr/bin/tim2bmp "$TIMGEN" "$SOURCE/samples" /usr/share \
    "$viewer" installed || fail "$viewer does not open TIM files through the installed loader"
done
bash "$SOURCE/tests/e2e/wayland_test.sh" /usr/bin/morvik /usr/bin/tim2bmp "$SOURCE/samples" ||
  fail "the installed viewer does not run on Wayland"
bash "$HERE/gimp_installed_test.sh" "$SOURCE/samples" || fail "GIMP does not open TIM files through the installed plug-in"

echo "-- apt-get remove"
remove
dpkg-query -W -f='${Status}' morvik 2>/dev/null | grep -q "install ok installed" && fail "morvik is still installed"
for f in /usr/bin/morvik /usr/bin/tim2bmp /usr/bin/timkit /usr/share/thumbnailers/morvik.thumbnailer /usr/share/mime/packages/morvik-tim.xml /usr/share/applications/morvik.desktop \
  /usr/share/metainfo/io.github.morvik.morvik.metainfo.xml /usr/share/bash-completion/completions/timkit \
  /usr/share/lintian/overrides/morvik /usr/lib/gimp/2.0/plug-ins/file-tim /usr/lib/*/gimp/3.0/plug-ins/file-tim; do
  [ ! -e "$f" ] || fail "$f is left after removing the package"
done
! compgen -G '/usr/lib/*/morvik' >/dev/null || fail "$(compgen -G '/usr/lib/*/morvik') is left after removing the package"
# The triggers ran again: the system's MIME database has forgotten the type.
[ "$(gio info -a standard::content-type "$SOURCE/samples/card15.tim" | sed -n 's/^ *standard::content-type: //p')" != image/x-sony-tim ] ||
  fail "the MIME database still knows image/x-sony-tim after removal"
! grep -q 'libpixbufloader-tim' "$(pkg-config --variable=gdk_pixbuf_cache_file gdk-pixbuf-2.0)" ||
  fail "the pixbuf loader cache still lists the removed loader"
echo "PASS"
