#!/bin/bash
# GIMP with its own settings finds the installed file-tim in the system's
# plug-in folder, opens a sample by its extension and exports it unchanged:
# GIMP 3 where it is installed (Debian 13), else GIMP 2.10 (Debian 12).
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
T=$(mktemp -d "${TMPDIR:-/tmp}/morvik-gimp-installed.XXXXXX")
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/gimp" "$T/home" "$T/config" "$T/data" "$T/cache" "$T/runtime"
chmod 700 "$T/runtime"
export HOME="$T/home" XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data"
export XDG_CACHE_HOME="$T/cache" XDG_RUNTIME_DIR="$T/runtime"
unset DISPLAY WAYLAND_DISPLAY
cp "$SAMPLES/card8.tim" "$T/CARD8.TIM"

if command -v gimp-console-3.0 >/dev/null; then
  export GIMP3_DIRECTORY="$T/gimp"
  gimp=(gimp-console-3.0 --batch-interpreter plug-in-script-fu-eval)
  folder=$(pkg-config --variable=gimplibdir gimp-3.0 2>/dev/null || echo "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/gimp/3.0")
  # Objects, files and export options (-1: the defaults) where 2.10 had IDs and names.
  script="
  (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$T/CARD8.TIM\"))))
    (if (= (car (gimp-image-get-base-type img)) INDEXED)
        (gimp-file-save RUN-NONINTERACTIVE img \"$T/out.tim\" -1)))"
elif command -v gimp-console-2.10 >/dev/null; then
  export GIMP2_DIRECTORY="$T/gimp"
  gimp=(gimp-console-2.10)
  folder=$(pkg-config --variable=gimplibdir gimp-2.0 2>/dev/null || echo /usr/lib/gimp/2.0)
  script="
  (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$T/CARD8.TIM\" \"CARD8.TIM\")))
         (layer (aref (cadr (gimp-image-get-layers img)) 0)))
    (if (= (car (gimp-image-base-type img)) INDEXED)
        (gimp-file-save RUN-NONINTERACTIVE img layer \"$T/out.tim\" \"out.tim\")))"
else
  fail "neither gimp-console-3.0 nor gimp-console-2.10 is installed (package gimp)"
fi
plug_in=$folder/plug-ins/file-tim/file-tim
[ -x "$plug_in" ] || fail "the package put no plug-in at $plug_in"

echo "-- ${gimp[0]} opens and exports a TIM through the installed plug-in"
(cd "$T" && "${gimp[@]}" -i -d -f -b "$script" -b '(gimp-quit 0)') >"$T/gimp.log" 2>&1 || fail "GIMP failed"
grep -q '"${gimp_plug_in_dir}/plug-ins/file-tim/file-tim"' "$T/gimp/pluginrc" ||
  fail "GIMP's plug-in list does not have file-tim from its own folder"
[ -f "$T/out.tim" ] || fail "GIMP wrote no TIM: the sample did not open as an indexed image, or the export failed"
cmp -s "$SAMPLES/card8.tim" "$T/out.tim" || fail "the exported TIM is not the sample it was opened from"
echo "PASS"
