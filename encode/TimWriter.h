// The project's TIM writer: a TIM file from its fields, as the file holds
// them. Tools write what they import with it, and tests their fixtures.
#pragma once

#include <cstdint>
#include <vector>

namespace encode {

// A TIM file in the file's own terms. Block lengths are derived from the
// data sizes unless overridden, so tests can also write lying headers.
struct TTimImage {
  std::uint32_t Flags = 2;  // bits 0-1 pixel mode; bit 3 = a CLUT block follows
  std::uint16_t CX = 0, CY = 0, CW = 0, CH = 0;
  std::vector<std::uint16_t> Clut;  // written only when Flags & 8
  std::uint16_t PX = 0, PY = 0, PW = 0, PH = 0;
  std::vector<std::uint8_t> Pixels;  // the pixel block's data
  std::int64_t ClutLength = -1;      // -1: 12 + 2 x Clut.size()
  std::int64_t PixelLength = -1;     // -1: 12 + Pixels.size()
};

std::vector<std::uint8_t> EncodeTim(const TTimImage& image);

}  // namespace encode
