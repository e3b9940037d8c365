// A palette for a picture, in the console's colours: 5 bits a channel as
// Scale5 shows them, bit 15 for half transparency under the stp rule, and
// 0x0000 kept for the pixels that are transparent. Built for the mean
// squared error of what the console shows: boxes of the picture's 15-bit
// colours split where the error falls most, then each entry moved to the
// levels nearest the mean of the colours it takes (one at a time, then two
// at once, then over the pixels themselves), on levels the console has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/TimPicture.h"
#include "encode/Colours.h"

namespace encode {

struct TQuantiseOptions {
  unsigned Colours = 256;  // palette entries, 1 to 256
  decode::TAlphaRule Alpha = decode::TAlphaRule::None;  // whether entries carry bit 15 (stp)
  bool ReserveTransparent = false;  // entry 0 is 0x0000 even when no pixel is transparent
  bool Dither = false;               // Floyd-Steinberg error diffusion
};

struct TQuantised {
  std::vector<std::uint16_t> Palette;  // Colours entries; those no pixel takes are 0x0000
  std::vector<std::uint8_t> Indices;   // one a pixel, rows top to bottom
  std::size_t Distinct = 0;            // distinct values the picture's pixels round to
  bool Exact = false;                  // they fitted: every pixel has its own rounded value
};

// `kinds`: each pixel's alpha kind (AlphaKindOf, or Transparent for more
// pixels where the caller knows better). Transparent pixels take entry 0 =
// 0x0000. Where the rounded values fit the palette they are kept exactly, in
// the order the picture first shows them. Throws rtl::EToolError when no
// entry is left for the picture's colours.
TQuantised Quantise(const decode::TRgbaImage& picture, const std::vector<TAlphaKind>& kinds,
                    const TQuantiseOptions& options);

}  // namespace encode
