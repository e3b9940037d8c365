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

// As a quantising library is called: settings, then a palette made from
// the picture (MakePalette), then the picture remapped onto it (Remap),
// with dithering an option of the remap; the error each reached is kept.

struct TQuantiseSettings {
  unsigned Colours = 256;  // palette entries, 1 to 256
  decode::TAlphaRule Alpha = decode::TAlphaRule::None;  // whether entries carry bit 15 (stp)
  bool ReserveTransparent = false;  // entry 0 is 0x0000 even when no pixel is transparent
};

// The picture as the quantiser reads it. `Kinds`: each pixel's alpha kind
// (AlphaKindOf, or Transparent for more pixels where the caller knows
// better); transparent pixels take entry 0 = 0x0000. Both are referred to,
// not copied.
struct TQuantiseImage {
  const decode::TRgbaImage& Rgba;
  const std::vector<TAlphaKind>& Kinds;
};

struct TQuantisedPalette {
  std::vector<std::uint16_t> Palette;  // Colours entries; those no pixel takes are 0x0000
  std::size_t Distinct = 0;            // distinct values the picture's pixels round to
  bool Exact = false;                  // they fitted: every pixel has its own rounded value
  // For Remap: the entries' levels, and the picture's remap without
  // dithering, found while the palette was made.
  std::vector<unsigned> Keys;
  unsigned Reserved = 0;  // 1 where entry 0 is kept for the transparent
  bool Stp = false;
  std::vector<std::uint8_t> Mapped;
  double MappedError = 0;
};

// Where the rounded values fit the palette they are kept exactly, in the
// order the picture first shows them. Throws rtl::EToolError when no entry
// is left for the picture's colours.
TQuantisedPalette MakePalette(const TQuantiseSettings& settings, const TQuantiseImage& image);

struct TRemapOptions {
  bool Dither = false;  // Floyd-Steinberg error diffusion
};

struct TRemapped {
  std::vector<std::uint8_t> Indices;  // one a pixel, rows top to bottom
  // Over R, G and B of the pixels that show a colour, between the picture
  // and what its entries show.
  double MeanSquaredError = 0;
};

// `image`: the picture the palette was made from.
TRemapped Remap(const TQuantisedPalette& palette, const TQuantiseImage& image, const TRemapOptions& options);

}  // namespace encode
