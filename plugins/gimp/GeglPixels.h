// A drawable's pixels in and out of its GEGL buffer, which GIMP 3 and
// GIMP 2.10 share: the same GEGL and babl under both plug-ins.
#pragma once

#include <gegl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plugins {

// Every pixel of a width x height buffer in `format`, one after another.
inline std::vector<std::uint8_t> ReadPixels(GeglBuffer* buffer, const Babl* format, unsigned width, unsigned height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * babl_format_get_bytes_per_pixel(format));
  gegl_buffer_get(buffer, GEGL_RECTANGLE(0, 0, gint(width), gint(height)), 1.0, format, pixels.data(),
                  GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
  return pixels;
}

inline void WritePixels(GeglBuffer* buffer, const Babl* format, unsigned width, unsigned height,
                        const std::vector<std::uint8_t>& pixels) {
  gegl_buffer_set(buffer, GEGL_RECTANGLE(0, 0, gint(width), gint(height)), 0, format, pixels.data(),
                  GEGL_AUTO_ROWSTRIDE);
  g_object_unref(buffer);
}

}  // namespace plugins
