// Edits a texture artist makes, and the check a raw image passes after:
// shared by the tests of replace and of patches.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "disc/SectorCodes.h"
#include "disc/Sectors.h"
#include "tools/timgen/TimGen.h"

namespace discedits {

inline std::vector<std::uint8_t> Random(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// The same TIM with some pixels painted over: what an edit gives.
inline std::vector<std::uint8_t> Edited(timgen::TTimImage image, std::uint8_t paint) {
  for (std::size_t i = 40; i < image.Pixels.size(); i += 97) image.Pixels[i] = paint;
  return timgen::EncodeTim(image);
}

// Whether every whole sector of a raw image holds the codes of its kind.
inline bool AllCodesCheck(const std::vector<std::uint8_t>& raw) {
  for (std::size_t at = 0; at + disc::RawSectorSize <= raw.size(); at += disc::RawSectorSize)
    if (!disc::CheckSectorCodes(raw.data() + at)) return false;
  return true;
}

}  // namespace discedits
