// Our own writer of TIM files: the raw encoder the tests build fixtures
// with, and the test cards that fill samples/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace timgen {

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

// Writes bytes to a file; throws std::runtime_error when that fails.
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace timgen
