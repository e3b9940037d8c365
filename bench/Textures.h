// TIM files that compress like game textures, for the conversion and
// thumbnail benchmarks. Test cards alone are mostly flat colour and
// compress a hundredfold, random bytes not at all; real textures lie in
// between: shapes and shading with grain, in a palette of a few colours
// for 4- and 8-bit pictures.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/timgen/TimGen.h"

namespace bench {

struct TTextureOptions {
  int Mode = 2;  // 0..3, as in a TIM's flag word
  int Width = 640, Height = 512;  // pixels; mode 0 a multiple of 4, mode 1 of 2
  std::uint64_t Seed = 1;
};

timgen::TTimImage MakeTexture(const TTextureOptions& options);

// The mixed set: `count` files of every mode from 64 x 64 to 640 x 512; a
// quarter of them are test cards (flat shapes, as fonts and UI textures are).
std::vector<std::vector<std::uint8_t>> MakeTextureSet(int count);

}  // namespace bench
