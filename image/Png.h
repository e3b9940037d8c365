// PNG files through libspng: RGBA and palette pictures out, with the
// settings measured for the pictures TIM files hold, and any PNG back in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/TimPicture.h"

namespace image {

// Why an empty picture is written to no file: PNG forbids it and BMP readers refuse it.
constexpr const char* EmptyPictureReason = "picture is empty (0 pixels), nothing to write";

// A 4- or 8-bit PNG with a palette (tRNS where a colour is not opaque).
struct TIndexedImage {
  unsigned Width = 0, Height = 0;
  unsigned BitDepth = 8;                // 4 or 8
  std::vector<std::uint8_t> Indices;    // one byte a pixel, rows top to bottom
  std::vector<std::uint32_t> Palette;   // R | G << 8 | B << 16 | A << 24; at most 1 << BitDepth
};

// What an RGBA picture's rows hold, which picks how it is compressed:
//   Palette: the colours of a 4- or 8-bit picture, where equal indices give
//     equal pixels; such rows compress best unfiltered.
//   DirectColour: 15- and 24-bit shading, best predicted from the pixel's
//     neighbours (the Paeth filter).
//   Thumbnail: a reduced picture, made often and kept in a cache: one cheap
//     filter and light compression.
// Pictures are compressed at zlib level 4: against the library's default
// (level 6, every filter tried on every row) smaller files in a quarter of
// the instructions (bench/README.md).
enum class TPngContent { Palette, DirectColour, Thumbnail };
TPngContent PngContentOf(const decode::TTimPicture& picture);

// The zlib level and the one filter every row gets; public for the
// benchmark, which sets another PNG library the same way.
enum class TPngFilter { None, Sub, Paeth };
struct TPngSettings {
  int Level;
  TPngFilter Filter;
};
TPngSettings PngSettingsOf(TPngContent content);

// Throw rtl::EToolError when the PNG library refuses.
std::vector<std::uint8_t> EncodePng(const decode::TRgbaImage& image, TPngContent content);
std::vector<std::uint8_t> EncodeIndexedPng(const TIndexedImage& image);

// A PNG file read back. Its bytes come from anyone, so nothing is
// allocated for the picture before its size is checked against
// decode::MaxPicturePixels, and no chunk may hold more than a TIM file could.
struct TPngPicture {
  decode::TRgbaImage Rgba;  // every PNG, transparency applied, 16-bit channels cut to 8
  // A palette PNG also gives its indices, one byte a pixel, and its palette
  // (PLTE with tRNS) as the file has them: order, unused and repeated
  // entries kept. Both empty for other PNGs.
  bool Indexed = false;
  std::vector<std::uint8_t> Indices;
  std::vector<std::uint32_t> Palette;  // R | G << 8 | B << 16 | A << 24
};

// The largest PNG file read: a picture of MaxPicturePixels RGBA pixels
// stored without compression, with room for its chunks. Past it a file
// cannot be a picture a TIM holds.
constexpr std::size_t MaxPngFileBytes = std::size_t{64} << 20;

// Throws rtl::EToolError with a plain reason: "not a PNG file", "PNG
// file is cut short", "PNG picture too large: ...", "damaged PNG file: ...".
TPngPicture DecodePng(const std::uint8_t* data, std::size_t size);

// A PNG file read and decoded, refused unread past MaxPngFileBytes.
TPngPicture ReadPngFile(const std::string& path);

}  // namespace image
