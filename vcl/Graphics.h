// Bitmaps, pictures and the drawing-surface calls the viewer makes to turn a
// device-independent bitmap into a display bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vcl {

struct TGdiBitmap;
struct TGdiSurface;
using HBITMAP = TGdiBitmap*;
using HDC = TGdiSurface*;

// A display bitmap in the display's depth (32-bit RGB).
class TBitmap {
public:
  TBitmap();
  ~TBitmap();
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;
  void SetWidth(int width);
  void SetHeight(int height);
  int Width() const;
  int Height() const;
  HDC CanvasHandle();  // a surface drawing into this bitmap
  std::uint32_t Pixel(int x, int y) const;  // 0xRRGGBB
  void Assign(const TBitmap& other);  // shares the pixels until one side changes
  bool Empty() const;
  // Writes a 24-bit BMP file through a temporary, so a failure part-way
  // leaves any earlier file as it was; raises rtl::EFCreateError.
  void SaveToFile(const std::string& path) const;

private:
  friend struct TNative;  // the toolkit side, vcl/QtInternal.h
  struct TImpl;
  std::unique_ptr<TImpl> Impl;
};

// What an image area shows. It shares the pixels of the bitmap it is given
// until either side is drawn into, so it behaves as its own copy without
// copying the picture on every draw.
class TPicture {
public:
  TBitmap* Bitmap() { return &Held; }
  const TBitmap* Bitmap() const { return &Held; }
  void Assign(const TBitmap& bitmap) { Held.Assign(bitmap); }
  bool Empty() const { return Held.Empty(); }

private:
  TBitmap Held;
};

constexpr std::uint32_t CBM_INIT = 4;
constexpr unsigned DIB_RGB_COLORS = 0;
constexpr std::uint32_t SRCCOPY = 0x00CC0020;

// Makes a display bitmap from a bottom-up DIB: `info` is the 40-byte
// BITMAPINFOHEADER followed, for 8-bit pictures, by 256 RGBQUAD entries;
// 8-bit paletted and 24-bit BGR pixels are understood. Raises the
// out-of-memory error when the bitmap cannot be made.
HBITMAP CreateDIBitmap(HDC reference, const void* header, std::uint32_t init, const void* bits, const void* info,
                       unsigned usage);
HDC CreateCompatibleDC(HDC reference);
HBITMAP SelectObject(HDC surface, HBITMAP bitmap);  // returns the one selected before
bool BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, std::uint32_t rop);
bool DeleteDC(HDC surface);
bool DeleteObject(HBITMAP bitmap);

}  // namespace vcl
