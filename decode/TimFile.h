// The picture record and the TIM file reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace decode {

// 655,360 bytes of pixel data plus a little room, as the viewer has always had.
constexpr std::size_t PixelStoreSize = 655364;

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
