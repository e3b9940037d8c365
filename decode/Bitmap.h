// Converts the picture record into a bottom-up device-independent bitmap:
// a BITMAPINFOHEADER (with a 256-entry colour table for 4- and 8-bit
// pictures) and a pixel array whose rows are padded to 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/PixelRows.h"
#include "decode/TimFile.h"

namespace decode {

constexpr std::size_t InfoHeaderSize = 40;
constexpr std::size_t ColourTableSize = 256 * 4;

struct TDib {
  std::unique_ptr<std::uint8_t[]> Header;
  std::size_t HeaderSize = 0;
  std::unique_ptr<std::uint8_t[]> Pixels;
  std::size_t PixelsSize = 0;
  int Width = 0;
  int Height = 0;
  int BitCount = 0;
  std::size_t RowBytes = 0;  // stride of the pixel array
};

// Reads `state` only. Raises rtl::EOutOfMemory, before anything is
// allocated, for a picture of more than MaxPicturePixels pixels: the viewer
// holds several 32-bit copies of what it shows, so the cap is on pixels, not
// on the bytes of this bitmap alone.
TDib BuildBitmap(const TImageState& state = ImageState);

}  // namespace decode
