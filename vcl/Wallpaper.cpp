// The desktop background setting, through GSettings. Kept apart from the
// toolkit sources: GLib's headers and Qt's do not mix well.
#include <gio/gio.h>

#include <string>

#include "vcl/WallpaperDesktops.h"
#include "vcl/Windows.h"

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

bool SystemParametersInfoA(unsigned action, unsigned, void* param, unsigned) {
  if (action != SPI_SETDESKWALLPAPER || !param) return false;
  const char* path = static_cast<const char*>(param);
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
