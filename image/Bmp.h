// BMP files: the one writer of their headers, for tim2bmp's bitmaps and
// timkit's pictures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/TimPicture.h"

namespace image {

constexpr std::size_t BmpFileHeaderSize = 14;
constexpr std::size_t BmpInfoHeaderSize = 40;

// The BITMAPFILEHEADER in front of a bitmap whose header block (info
// header and any palette) takes `headerBytes` and its pixels `pixelBytes`.
std::array<std::uint8_t, BmpFileHeaderSize> BmpFileHeader(std::size_t headerBytes, std::size_t pixelBytes);

// A 24-bit bottom-up BMP of an RGBA picture; alpha is dropped. Throws
// rtl::EToolError for an empty picture, which BMP readers refuse.
std::vector<std::uint8_t> EncodeBmp(const decode::TRgbaImage& image);

}  // namespace image
