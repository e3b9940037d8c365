#include "decode/Bitmap.h"

#include <cstring>
#include <vector>

#include "rtl/SysUtils.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace decode {

namespace {

void PutLong(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutWord(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint32_t LoadLong(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian hosts only, like the file format
}

// A 16-bit colour as the bytes blue, green, red, 0 (bit 15 ignored).
std::uint32_t ColourBgr(std::uint16_t c) {
  return Scale5((c >> 10) & 31) << 0 | Scale5((c >> 5) & 31) << 8 | static_cast<std::uint32_t>(Scale5(c & 31)) << 16;
}

// Every 15-bit colour converted once, so a pixel costs one lookup.
const std::uint32_t* ColourTable() {
  static const std::vector<std::uint32_t> table = [] {
    std::vector<std::uint32_t> t(1u << 15);
    for (std::uint32_t c = 0; c < t.size(); ++c) t[c] = ColourBgr(static_cast<std::uint16_t>(c));
    return t;
  }();
  return table.data();
}

void Row4Bit(const std::uint8_t* src, std::uint8_t* out, int width) {
  int bytes = width / 2;
  int i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x0F);
  for (; i + 16 <= bytes; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i even = _mm_and_si128(b, low);                     // left pixel: low nibble
    __m128i odd = _mm_and_si128(_mm_srli_epi16(b, 4), low);   // right pixel: high nibble
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(even, odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(even, odd));
  }
#endif
  for (; i < bytes; ++i) {
    out[2 * i] = src[i] & 0x0F;
    out[2 * i + 1] = src[i] >> 4;
  }
}

// The 24-bit rows below store 4 bytes per 3-byte pixel and let the next pixel
// overwrite the spare byte; the last pixel of a row is stored exactly.
void Row15Bit(const std::uint8_t* src, std::uint8_t* out, int width) {
  const std::uint32_t* table = ColourTable();
  for (int x = 0; x + 1 < width; ++x) {
    std::uint32_t v = table[(src[2 * x] | (src[2 * x + 1] << 8)) & 0x7FFF];
    std::memcpy(out + 3 * x, &v, 4);
  }
  if (width > 0) {
    int x = width - 1;
    std::uint32_t v = table[(src[2 * x] | (src[2 * x + 1] << 8)) & 0x7FFF];
    std::memcpy(out + 3 * x, &v, 3);
  }
}

void Row24Bit(const std::uint8_t* src, std::uint8_t* out, int width) {
  auto swap = [](std::uint32_t v) { return (v & 0xFF) << 16 | (v & 0xFF00) | ((v >> 16) & 0xFF); };
  for (int x = 0; x + 1 < width; ++x) {
    std::uint32_t v = swap(LoadLong(src + 3 * x));
    std::memcpy(out + 3 * x, &v, 4);
  }
  if (width > 0) {
    const std::uint8_t* p = src + 3 * (width - 1);
    std::uint8_t* o = out + 3 * (width - 1);
    o[0] = p[2];
    o[1] = p[1];
    o[2] = p[0];
  }
}

}  // namespace

TDib BuildBitmap(const TImageState& state) {
  const int mode = state.PixelMode & 3;
  const bool paletted = mode <= 1;
  TDib dib;
  dib.Width = state.PicWidth;
  dib.Height = state.PicHeight;
  dib.BitCount = paletted ? 8 : 24;
  dib.RowBytes = (static_cast<std::size_t>(dib.Width) * (dib.BitCount / 8) + 3) & ~std::size_t{3};
  if (dib.Height > 0 && dib.RowBytes > MaxPixelArrayBytes / static_cast<std::size_t>(dib.Height))
    throw rtl::EOutOfMemory();
  dib.PixelsSize = dib.RowBytes * static_cast<std::size_t>(dib.Height);

  dib.HeaderSize = InfoHeaderSize + (paletted ? ColourTableSize : 0);
  dib.Header.reset(new std::uint8_t[dib.HeaderSize]());
  std::uint8_t* h = dib.Header.get();
  PutLong(h + 0, InfoHeaderSize);
  PutLong(h + 4, static_cast<std::uint32_t>(dib.Width));
  PutLong(h + 8, static_cast<std::uint32_t>(dib.Height));
  PutWord(h + 12, 1);
  PutWord(h + 14, static_cast<std::uint16_t>(dib.BitCount));
  if (paletted)
    for (int i = 0; i < 256; ++i) PutLong(h + InfoHeaderSize + 4 * i, ColourBgr(state.Clut[i]));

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
    const std::uint8_t* src = state.PixelStore + (start < PixelStoreSize ? start : 0);
    if (start + srcNeed > PixelStoreSize) {
      edgeRow.assign(srcNeed, 0);
      if (start < PixelStoreSize) std::memcpy(edgeRow.data(), state.PixelStore + start, PixelStoreSize - start);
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
