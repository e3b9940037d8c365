// The gdk-pixbuf loader module: GTK programs (eog, gThumb, the thumbnailer)
// open TIM files through it. Loaded into their processes, so every entry
// point catches what it could raise and reports through GError.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <new>

#include "plugins/TimLoader.h"

namespace {

struct TLoadContext {
  GdkPixbufModuleSizeFunc SizeFunc;
  GdkPixbufModulePreparedFunc PreparedFunc;
  GdkPixbufModuleUpdatedFunc UpdatedFunc;
  gpointer UserData;
  plugins::TTimBuffer Buffer;
  bool Refused = false;  // an increment failed; the host has its error
};

void SetError(GError** error, plugins::TLoadError failure) {
  GdkPixbufError code = failure == plugins::TLoadError::OutOfMemory ||
                                failure == plugins::TLoadError::PictureTooLarge
                            ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
                            : GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
  g_set_error_literal(error, GDK_PIXBUF_ERROR, code, plugins::LoadErrorText(failure));
}

void FreePixels(guchar*, gpointer pixels) { delete static_cast<std::vector<std::uint8_t>*>(pixels); }

gpointer BeginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
  auto* context = new (std::nothrow) TLoadContext{sizeFunc, preparedFunc, updatedFunc, userData, {}, false};
  if (!context) SetError(error, plugins::TLoadError::OutOfMemory);
  return context;
}

gboolean LoadIncrement(gpointer data, const guchar* bytes, guint size, GError** error) {
  auto* context = static_cast<TLoadContext*>(data);
  plugins::TLoadError failure = context->Buffer.Append(bytes, size);
  if (failure == plugins::TLoadError::None) return TRUE;
  context->Refused = true;
  SetError(error, failure);
  return FALSE;
}

// The whole picture is made here: a TIM has no rows worth showing early.
gboolean StopLoad(gpointer data, GError** error) {
  auto* context = static_cast<TLoadContext*>(data);
  if (context->Refused) {
    delete context;
    return FALSE;
  }
  decode::TRgbaImage image;
  plugins::TLoadError failure = context->Buffer.Decode(image);
  if (failure != plugins::TLoadError::None) {
    delete context;
    SetError(error, failure);
    return FALSE;
  }

  gint width = static_cast<gint>(image.Width), height = static_cast<gint>(image.Height);
  if (context->SizeFunc) {
    context->SizeFunc(&width, &height, context->UserData);
    // 0 asks for the size only (gdk_pixbuf_get_file_info).
    if (width == 0 || height == 0) {
      delete context;
      return TRUE;
    }
  }

  auto* pixels = new (std::nothrow) std::vector<std::uint8_t>();
  GdkPixbuf* pixbuf = nullptr;
  if (pixels) {
    pixels->swap(image.Pixels);
    pixbuf = gdk_pixbuf_new_from_data(pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                      static_cast<int>(image.Width), static_cast<int>(image.Height),
                                      static_cast<int>(image.Width * 4), FreePixels, pixels);
    if (!pixbuf) delete pixels;
  }
  if (!pixbuf) {
    delete context;
    SetError(error, plugins::TLoadError::OutOfMemory);
    return FALSE;
  }
  if (context->PreparedFunc) context->PreparedFunc(pixbuf, nullptr, context->UserData);
  if (context->UpdatedFunc)
    context->UpdatedFunc(pixbuf, 0, 0, static_cast<int>(image.Width), static_cast<int>(image.Height),
                         context->UserData);
  g_object_unref(pixbuf);
  delete context;
  return TRUE;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->begin_load = BeginLoad;
  module->stop_load = StopLoad;
  module->load_increment = LoadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  // The identifier 0x10 as a little-endian long; 'z' matches a zero byte,
  // which the prefix string cannot hold.
  static GdkPixbufModulePattern signature[] = {
      {const_cast<gchar*>("\x10xxx"), const_cast<gchar*>(" zzz"), 100},
      {nullptr, nullptr, 0},
  };
  static gchar* mimeTypes[] = {const_cast<gchar*>("image/x-sony-tim"), const_cast<gchar*>("image/x-tim"), nullptr};
  static gchar* extensions[] = {const_cast<gchar*>("tim"), nullptr};

  info->name = const_cast<gchar*>("tim");
  info->signature = signature;
  info->description = const_cast<gchar*>("PlayStation TIM texture");
  info->mime_types = mimeTypes;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
}

}  // extern "C"
