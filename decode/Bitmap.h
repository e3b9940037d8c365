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

// Largest pixel array BuildBitmap will make. Every real TIM (a whole
// 1024 x 512 frame buffer in 4-bit mode is 4096 x 512 pixels, 2 MiB here)
// fits many times over; a header claiming 65,535 x 65,535 units would ask
// for gigabytes and is refused as running out of memory.
constexpr std::size_t MaxPixelArrayBytes = std::size_t{64} << 20;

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

// Reads `state` only. Raises rtl::EOutOfMemory when the pixel array would
// pass MaxPixelArrayBytes.
TDib BuildBitmap(const TImageState& state = ImageState);

}  // namespace decode
