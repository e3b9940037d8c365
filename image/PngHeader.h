// What both PNG writers, libspng's and the one in bands, put in a file's
// header; inside image/ only.
#pragma once

#include <cstdint>

#include "image/Png.h"
#include "rtl/ToolFiles.h"

namespace image {

// PNG's colour types.
constexpr std::uint8_t PngTruecolour = 2, PngIndexed = 3, PngTruecolourAlpha = 6;

struct TPngHeader {
  unsigned Width, Height;
  std::uint8_t BitDepth;
  std::uint8_t ColourType;
};

// Throws rtl::EToolError for a picture of no pixels, which PNG forbids.
inline TPngHeader PngHeader(unsigned width, unsigned height, std::uint8_t colourType, std::uint8_t bitDepth = 8) {
  if (width == 0 || height == 0) throw rtl::EToolError(EmptyPictureReason);
  return {width, height, bitDepth, colourType};
}

}  // namespace image
