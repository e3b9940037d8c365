// TIM files with what games put in them, for the GIMP plug-in's tests:
// several palettes with 0x0000, 0x8000 and bit 15 in them, transparent
// and black direct colours, reserved flag bits, bytes no pixel shows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "decode/PixelRows.h"
#include "encode/TimWriter.h"
#include "rtl/Endian.h"
#include "tests/support/TestSupport.h"

namespace gimpfixtures {

using encode::TTimImage;

// A palette row with the colours games have: the transparent 0x0000,
// black 0x8000, a colour with and without bit 15, then counting colours,
// every third with bit 15.
inline std::vector<std::uint16_t> Row(unsigned colours, unsigned seed) {
  std::vector<std::uint16_t> row(colours);
  for (unsigned e = 0; e < colours; ++e)
    row[e] = static_cast<std::uint16_t>((e * 37 + seed * 1031 + 5) & 0x7FFF) | (e % 3 == 0 ? 0x8000 : 0);
  const std::uint16_t fixed[] = {0x0000, 0x8000, 0x801F, 0x001F};
  for (unsigned e = 0; e < std::min(colours, 4u); ++e) row[e] = fixed[e];
  return row;
}

inline TTimImage Paletted(std::uint32_t flags, std::uint16_t units, std::uint16_t rows, std::uint16_t cw, std::uint16_t ch) {
  TTimImage tim;
  tim.Flags = flags;
  tim.PX = 384, tim.PY = 256, tim.PW = units, tim.PH = rows;
  tim.Pixels.resize(std::size_t{units} * 2 * rows);
  for (std::size_t i = 0; i < tim.Pixels.size(); ++i) tim.Pixels[i] = static_cast<std::uint8_t>(i * 29 + 3);
  if (flags & 8) {
    tim.CX = 32, tim.CY = 490, tim.CW = cw, tim.CH = ch;
    for (unsigned r = 0; r < ch; ++r) {
      const auto row = Row(cw, r);
      tim.Clut.insert(tim.Clut.end(), row.begin(), row.end());
    }
  }
  return tim;
}

// Direct colours with 0x0000 and 0x8000 among them where `transparent`,
// bit 15 on some others.
inline TTimImage Direct(std::uint32_t flags, std::uint16_t units, std::uint16_t rows, bool transparent) {
  TTimImage tim = Paletted(flags, units, rows, 0, 0);
  if ((flags & 7) == 3) return tim;
  for (std::size_t i = 0; i + 1 < tim.Pixels.size(); i += 2) {
    std::uint16_t v = static_cast<std::uint16_t>(rtl::LoadWord(&tim.Pixels[i]) | 1);
    if (transparent && i % 14 == 0) v = 0x0000;
    if (i % 22 == 6) v = 0x8000;
    rtl::StoreWord(&tim.Pixels[i], v);
  }
  return tim;
}

struct TFixture : testutil::TNamedCase {
  TTimImage Tim;
};

inline std::vector<TFixture> Fixtures() {
  return {
      {{"4bit_three_palettes"}, Paletted(8, 3, 5, 16, 3)},
      {{"8bit_two_palettes"}, Paletted(9, 5, 4, 256, 2)},
      {{"8bit_16_colour_palette"}, Paletted(9, 4, 3, 16, 1)},  // indices past 15 show colour 0
      {{"4bit_256_colour_palette"}, Paletted(8, 2, 3, 256, 1)},
      {{"4bit_no_palette"}, Paletted(0, 2, 2, 0, 0)},
      {{"8bit_reserved_flag_bits"}, Paletted(0x0028F609, 3, 3, 256, 1)},
      {{"15bit_transparent"}, Direct(2, 9, 4, true)},
      {{"15bit_opaque"}, Direct(2, 6, 3, false)},
      {{"24bit_spare_bytes"}, Direct(3, 7, 3, false)},  // 4 pixels, 2 bytes a row no pixel shows
      {{"mixed_mode"}, Direct(4, 5, 3, true)},
  };
}

// The colour a 16-bit value shows, R | G << 8 | B << 16.
inline std::uint32_t Shown(std::uint16_t value) {
  const std::uint8_t* level = decode::Levels5.Of;
  return level[value & 31] | level[(value >> 5) & 31] << 8 | std::uint32_t{level[(value >> 10) & 31]} << 16;
}

}  // namespace gimpfixtures
