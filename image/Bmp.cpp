/*
 * Lays out a decoded picture as a complete BMP in memory: EncodeBmp sizes one buffer, puts
 * BmpFileHeader's bytes first, then the info header, then the converted rows.
 */
#include "image/Bmp.h"

#include <cstring>

#include "image/Png.h"
#include "rtl/Endian.h"
#include "rtl/ToolFiles.h"

namespace image {

std::array<std::uint8_t, BmpFileHeaderSize> BmpFileHeader(std::size_t headerBytes, std::size_t pixelBytes) {
  std::array<std::uint8_t, BmpFileHeaderSize> h{};
  h[0] = 'B';
  h[1] = 'M';
  // Both sizes fit: pictures are bounded by decode::MaxPicturePixels.
  rtl::StoreLong(&h[2], static_cast<std::uint32_t>(BmpFileHeaderSize + headerBytes + pixelBytes));
  // Where the pixels start, counted from the file's beginning: 14 + 40 = 54 for EncodeBmp.
  rtl::StoreLong(&h[10], static_cast<std::uint32_t>(BmpFileHeaderSize + headerBytes));
  return h;
}

std::vector<std::uint8_t> EncodeBmp(const decode::TRgbaImage& image) {
  if (image.Width == 0 || image.Height == 0) throw rtl::EToolError(EmptyPictureReason);
  constexpr std::size_t FileHeader = BmpFileHeaderSize, InfoHeader = BmpInfoHeaderSize;
  // BMP rows end on a four-byte boundary: width 5 gives 15 bytes, rounded up to 16.
  const std::size_t rowBytes = (std::size_t{image.Width} * 3 + 3) & ~std::size_t{3};
  const std::size_t pixels = rowBytes * image.Height;
  // The zero fill supplies the row padding and the info header fields not stored below, among them
  // compression 0, meaning uncompressed.
  std::vector<std::uint8_t> bmp(FileHeader + InfoHeader + pixels, 0);
  std::uint8_t* h = bmp.data();
  const auto fileHeader = BmpFileHeader(InfoHeader, pixels);
  std::memcpy(h, fileHeader.data(), fileHeader.size());
  rtl::StoreLong(h + 14, InfoHeader);
  rtl::StoreLong(h + 18, image.Width);
  rtl::StoreLong(h + 22, image.Height);
  rtl::StoreWord(h + 26, 1);
  rtl::StoreWord(h + 28, 24);
  for (unsigned y = 0; y < image.Height; ++y) {
    const std::uint8_t* src = image.Pixels.data() + std::size_t{y} * image.Width * 4;
    // A positive height means bottom row first, so of 3 rows y = 0 lands in the last slot, 2.
    std::uint8_t* out = h + FileHeader + InfoHeader + std::size_t{image.Height - 1 - y} * rowBytes;
    for (unsigned x = 0; x < image.Width; ++x) {
      // BMP wants B, G, R.
      out[3 * x] = src[4 * x + 2];
      out[3 * x + 1] = src[4 * x + 1];
      out[3 * x + 2] = src[4 * x];
    }
  }
  return bmp;
}

}  // namespace image
