// The picture record and the TIM file reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/TimFormat.h"

namespace decode {

// The whole frame buffer (1024 x 512 16-bit units) plus the 4 spare bytes the
// viewer has always had, so every picture the console can show is read whole:
// a 640 x 512 24-bit picture alone takes 983,040 bytes.
constexpr std::size_t PixelStoreSize = std::size_t{FrameBufferWidth} * FrameBufferHeight * 2 + 4;
static_assert(PixelStoreSize == 1048580);

struct TImageState {
  int PixelMode;  // 0 = 4-bit, 1 = 8-bit (both through Clut), 2 = 15-bit, 3 = 24-bit
  std::uint16_t CX, CY, CW, CH;
  std::uint16_t Clut[256];
  std::uint16_t PX, PY, PW, PH;
  int PicWidth;
  int PicHeight;
  std::uint8_t PixelStore[PixelStoreSize];
};

// The one picture the viewer works on; all zero at start. Loads write into
// it in place, so what a file does not carry stays from earlier loads.
extern TImageState ImageState;

enum class TReadResult { Loaded, NotTim };

// Reads a TIM file into `state`. Returns NotTim (changing nothing) when the
// file does not start with the identifier 16; file-system failures raise
// rtl::EInOutError, leaving what the steps before stored.
TReadResult ReadTimFile(const std::string& path, TImageState& state = ImageState);

// PicWidth for a pixel block `pw` 16-bit units wide.
int PictureWidth(int pixelMode, std::uint16_t pw);

}  // namespace decode
