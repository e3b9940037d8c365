#!/bin/bash
# GIMP with its own settings finds the installed file-tim in the system's
# plug-in folder, opens a sample by its extension and exports it unchanged.
# The GIMP folder, home and XDG folders are private; the plug-in path is
# GIMP's default.
#   gimp_installed_test.sh SAMPLES
set -u
SAMPLES=$(realpath "$1")
fail() {
  echo "FAIL: $*" >&2
  [ -s "$T/gimp.log" ] && { echo "--- GIMP said:" >&2; cat "$T/gimp.log" >&2; }
  exit 1
}
command -v gimp-console-2.10 >/dev/null || { echo "FAIL: gimp-console-2.10 is not installed (package gimp)" >&2; exit 1; }
T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-gimp-installed.XXXXXX")
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/gimp" "$T/home" "$T/config" "$T/data" "$T/cache" "$T/runtime"
chmod 700 "$T/runtime"
export GIMP2_DIRECTORY="$T/gimp" HOME="$T/home" XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data"
export XDG_CACHE_HOME="$T/cache" XDG_RUNTIME_DIR="$T/runtime"
unset DISPLAY WAYLAND_DISPLAY

plug_in=$(pkg-config --variable=gimplibdir gimp-2.0 2>/dev/null || echo /usr/lib/gimp/2.0)/plug-ins/file-tim/file-tim
[ -x "$plug_in" ] || fail "the package put no plug-in at $plug_in"
cp "$SAMPLES/card8.tim" "$T/CARD8.TIM"
echo "-- GIMP opens and exports a TIM through the installed plug-in"
(cd "$T" && gimp-console-2.10 -i -d -f -b "
  (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$T/CARD8.TIM\" \"CARD8.TIM\")))
         (layer (aref (cadr (gimp-image-get-layers img)) 0)))
    (if (= (car (gimp-image-base-type img)) INDEXED)
        (gimp-file-save RUN-NONINTERACTIVE img layer \"$T/out.tim\" \"out.tim\")))" -b '(gimp-quit 0)') >"$T/gimp.log" 2>&1 ||
  fail "GIMP failed"
grep -q '"${gimp_plug_in_dir}/plug-ins/file-tim/file-tim"' "$T/gimp/pluginrc" ||
  fail "GIMP's plug-in list does not have file-tim from its own folder"
[ -f "$T/out.tim" ] || fail "GIMP wrote no TIM: the sample did not open as an indexed image, or the export failed"
cmp -s "$SAMPLES/card8.tim" "$T/out.tim" || fail "the exported TIM is not the sample it was opened from"
echo "PASS"
