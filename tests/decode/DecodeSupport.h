// Fixtures for the reader and builder tests: picture records with guard
// bytes behind them, and TIM files written by our own encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/TimFile.h"
#include "tests/support/TestSupport.h"
#include "tools/timgen/TimGen.h"

namespace testutil {

// A picture record followed directly by guard bytes, so that a write past
// the end of PixelStore shows even without a sanitizer.
struct TGuardedState {
  decode::TImageState State;
  std::uint8_t Guard[4096];

  static constexpr std::uint8_t GuardByte = 0xA5;

  explicit TGuardedState(std::uint8_t fill = 0) {
    std::memset(&State, fill, sizeof State);
    std::memset(Guard, GuardByte, sizeof Guard);
  }
  bool GuardIntact() const {
    for (std::uint8_t b : Guard)
      if (b != GuardByte) return false;
    return true;
  }
};
static_assert(offsetof(TGuardedState, Guard) == sizeof(decode::TImageState), "guard must follow PixelStore");

// A picture without CLUT block; the block lengths follow from the data.
inline timgen::TTimImage Picture(std::uint32_t flags, std::uint16_t pw, std::uint16_t ph,
                                 std::vector<std::uint8_t> pixels = {}) {
  timgen::TTimImage tim;
  tim.Flags = flags;
  tim.PW = pw;
  tim.PH = ph;
  tim.Pixels = std::move(pixels);
  return tim;
}

inline std::string WriteTim(const TTempFolder& folder, const std::string& name, const timgen::TTimImage& tim) {
  std::string path = folder.Path(name);
  timgen::WriteBytes(path, timgen::EncodeTim(tim));
  return path;
}

}  // namespace testutil
