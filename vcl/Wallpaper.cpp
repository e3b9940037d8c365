// The desktop background setting, through GSettings, and the module's entry
// point. Built into the wallpaper module, the one part of the program that
// needs GIO; kept apart from the toolkit sources: GLib's headers and Qt's do
// not mix well.
#include <gio/gio.h>

#include "vcl/WallpaperDesktops.h"

namespace vcl {

namespace {

// Sets `key` of `schemaId` when that schema (and key) is installed.
void SetKey(const char* schemaId, const char* key, const char* value) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
  if (!schema) return;
  if (g_settings_schema_has_key(schema, key)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_set_string(settings, key, value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
}

}  // namespace

bool SetDesktopWallpaper(const char* path) {
  gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
  if (!uri) return false;
  SetKey("org.gnome.desktop.background", "picture-uri", uri);
  SetKey("org.gnome.desktop.background", "picture-uri-dark", uri);
  SetKey("org.cinnamon.desktop.background", "picture-uri", uri);
  SetKey("org.mate.background", "picture-filename", path);
  g_settings_sync();  // written before the program can end
  SetRunningDesktopsWallpaper(path, uri);
  g_free(uri);
  return true;
}

}  // namespace vcl

extern "C" __attribute__((visibility("default"))) bool MorvikSetWallpaper(const char* path) {
  return vcl::SetDesktopWallpaper(path);
}
