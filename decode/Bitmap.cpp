#include "decode/Bitmap.h"

#include <cstring>
#include <vector>

#include "decode/PixelRows.h"
#include "rtl/Endian.h"
#include "rtl/SysUtils.h"

namespace decode {

using rtl::StoreLong;
using rtl::StoreWord;

TDib BuildBitmap(const TImageState& state) {
  const int mode = state.PixelMode & 3;
  const bool paletted = mode <= 1;
  TDib dib;
  dib.Width = state.PicWidth;
  dib.Height = state.PicHeight;
  dib.BitCount = paletted ? 8 : 24;
  if (dib.Height > 0 && static_cast<std::size_t>(dib.Width) > MaxPicturePixels / static_cast<std::size_t>(dib.Height))
    throw rtl::EOutOfMemory();
  dib.RowBytes = (static_cast<std::size_t>(dib.Width) * (dib.BitCount / 8) + 3) & ~std::size_t{3};
  dib.PixelsSize = dib.RowBytes * static_cast<std::size_t>(dib.Height);

  dib.HeaderSize = InfoHeaderSize + (paletted ? ColourTableSize : 0);
  dib.Header.reset(new std::uint8_t[dib.HeaderSize]());
  std::uint8_t* h = dib.Header.get();
  StoreLong(h + 0, InfoHeaderSize);
  StoreLong(h + 4, static_cast<std::uint32_t>(dib.Width));
  StoreLong(h + 8, static_cast<std::uint32_t>(dib.Height));
  StoreWord(h + 12, 1);
  StoreWord(h + 14, static_cast<std::uint16_t>(dib.BitCount));
  if (paletted)
    for (int i = 0; i < 256; ++i) StoreLong(h + InfoHeaderSize + 4 * i, ColourBgr(state.Clut[i]));

  dib.Pixels.reset(new std::uint8_t[dib.PixelsSize]);

  // Every mode's rows lie PW x 2 bytes apart in the file. A row that reaches
  // past the end of PixelStore is read through a copy in which the missing
  // bytes are 0.
  const std::size_t srcStride = static_cast<std::size_t>(state.PW) * 2;
  const std::size_t srcNeed = mode == 0 ? static_cast<std::size_t>(dib.Width) / 2
                            : mode == 1 ? static_cast<std::size_t>(dib.Width)
                            : mode == 2 ? static_cast<std::size_t>(dib.Width) * 2
                                        : static_cast<std::size_t>(dib.Width) * 3;
  const std::size_t pixelBytes = static_cast<std::size_t>(dib.Width) * (dib.BitCount / 8);
  std::vector<std::uint8_t> edgeRow;

  for (int y = 0; y < dib.Height; ++y) {
    const std::size_t start = static_cast<std::size_t>(y) * srcStride;
    if (start >= PixelStoreSize) {
      // This row and all below it lie wholly past the store: zeros in every
      // mode (index 0, or black), and they are the first rows of the array.
      std::memset(dib.Pixels.get(), 0, static_cast<std::size_t>(dib.Height - y) * dib.RowBytes);
      break;
    }
    const std::uint8_t* src = state.PixelStore + start;
    if (start + srcNeed > PixelStoreSize) {
      // The row starts inside the store (one wholly past it ended the loop).
      edgeRow.assign(srcNeed, 0);
      std::memcpy(edgeRow.data(), state.PixelStore + start, PixelStoreSize - start);
      src = edgeRow.data();
    }
    std::uint8_t* out = dib.Pixels.get() + static_cast<std::size_t>(dib.Height - 1 - y) * dib.RowBytes;
    switch (mode) {
      case 0: Row4Bit(src, out, dib.Width); break;
      case 1: std::memcpy(out, src, srcNeed); break;
      case 2: Row15Bit(src, out, dib.Width); break;
      default: Row24Bit(src, out, dib.Width); break;
    }
    std::memset(out + pixelBytes, 0, dib.RowBytes - pixelBytes);
  }
  return dib;
}

}  // namespace decode
