// The test cards that fill samples/ and that the tests build fixtures from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encode/TimWriter.h"

namespace timgen {

// Fixtures are written with the project's own TIM writer.
using encode::TTimImage;
using encode::EncodeTim;

// Writes bytes to a file; throws std::runtime_error when that fails.
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A test card: a one-pixel checkerboard border of white and black, and
// inside it three bands from top to bottom:
//   1. eight colour bars: white, yellow, cyan, green, magenta, red, blue, black;
//   2. a gradient: four strips (grey, red, green, blue) through all 32
//      5-bit levels; the 4-bit card has room for eight grey levels only;
//   3. 4/8-bit: the palette ramp, every colour of the palette in order as a
//      grid 16 cells wide; 15/24-bit: a colour field, red rising to the
//      right and blue downwards (at 8 bits per channel in the 24-bit card).
// Every level and palette entry appears once the inner area is at least
// 32 pixels wide and each band at least 16 rows high.
// In the 15-bit card the border's black and half the field carry bit 15, and
// in the palettes every odd entry from 8 on does: a decoder has to ignore it.
struct TCardOptions {
  int Mode = 0;  // pixel mode 0..3
  int Width = 64;  // mode 0: a multiple of 4; mode 1: a multiple of 2
  int Height = 48;
  // Colours per CLUT row; 0 = the palette's size (16 in mode 0, 256 in mode 1)
  // and no CLUT block in modes 2 and 3. The whole block must hold at least
  // the palette; colours beyond it are decoys that must never be shown.
  int ClutColours = 0;
  int ClutRows = 1;
  std::uint16_t PX = 640, PY = 256;  // frame-buffer positions written to the headers
  std::uint16_t CX = 0, CY = 480;
};

// Largest pixel block a card may have; 16 frame buffers' worth, far past
// anything a test or a sample needs.
constexpr std::size_t MaxCardPixelBytes = std::size_t{16} << 20;

// Throws std::invalid_argument, with a message for the user, when the
// options describe no legal card.
TTimImage MakeTestCard(const TCardOptions& options);

struct TRgb {
  std::uint8_t R = 0, G = 0, B = 0;
  bool operator==(const TRgb& o) const { return R == o.R && G == o.G && B == o.B; }
  bool operator!=(const TRgb& o) const { return !(*this == o); }
};

// The 8-bit colour a decoder must show at card pixel (x, y), 5-bit channels
// expanded as the viewer does: (v x 822 + 50) / 100. Only for options that
// MakeTestCard accepts.
TRgb CardPixel(const TCardOptions& options, int x, int y);

// The committed sample files, written by `timgen --samples DIR`.
struct TSample {
  const char* FileName;
  TCardOptions Options;
};
const std::vector<TSample>& Samples();
void WriteSamples(const std::string& folder);

}  // namespace timgen
