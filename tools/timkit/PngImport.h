// A PNG file as the importer takes it: RGBA, and a palette PNG's own
// indices and palette. Here, above both, since image/ reads PNG files and
// encode/ knows nothing of them.
#pragma once

#include <string>
#include <utility>

#include "encode/Import.h"
#include "image/Png.h"

namespace timkit {

inline encode::TPicture ImportPictureOf(image::TPngPicture png) {
  encode::TPicture picture;
  picture.Rgba = std::move(png.Rgba);
  picture.Indices = std::move(png.Indices);
  picture.Palette = std::move(png.Palette);
  return picture;
}

// Throws rtl::EToolError as image::ReadPngFile.
inline encode::TPicture ReadPngForImport(const std::string& path) { return ImportPictureOf(image::ReadPngFile(path)); }

}  // namespace timkit
