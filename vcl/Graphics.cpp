#include <QSaveFile>

#include <algorithm>
#include <cstring>

#include "rtl/Endian.h"
#include "rtl/SysUtils.h"
#include "vcl/QtInternal.h"

namespace vcl {

namespace {

std::int32_t LongAt(const std::uint8_t* p) { return static_cast<std::int32_t>(rtl::LoadLong(p)); }

QImage NewImage(int width, int height) {
  if (width <= 0 || height <= 0) return QImage();
  QImage image(width, height, QImage::Format_RGB32);
  if (image.isNull()) throw rtl::EOutOfMemory();
  return image;
}

}  // namespace

const QImage& NativeImage(const TBitmap& bitmap) { return bitmap.Impl->Image; }

// ---- TBitmap

TBitmap::TBitmap() : Impl(new TImpl) {}
TBitmap::~TBitmap() = default;

void TBitmap::SetWidth(int width) {
  Impl->PendingWidth = width;
  Impl->Image = NewImage(width, Impl->PendingHeight);
}

void TBitmap::SetHeight(int height) {
  Impl->PendingHeight = height;
  Impl->Image = NewImage(Impl->PendingWidth, height);
}

// The size asked for, kept also while one side is still 0 and there is no
// image yet, so that width and height can be set one after the other.
int TBitmap::Width() const { return Impl->PendingWidth; }
int TBitmap::Height() const { return Impl->PendingHeight; }

HDC TBitmap::CanvasHandle() { return &Impl->Canvas; }

std::uint32_t TBitmap::Pixel(int x, int y) const { return Impl->Image.pixel(x, y) & 0xFFFFFF; }

void TBitmap::Assign(const TBitmap& other) {
  Impl->Image = other.Impl->Image.copy();
  Impl->PendingWidth = other.Width();
  Impl->PendingHeight = other.Height();
}

bool TBitmap::Empty() const { return Impl->Image.isNull(); }

void TBitmap::SaveToFile(const std::string& path) const {
  QSaveFile file(ToFileName(path));
  if (!file.open(QIODevice::WriteOnly)) throw rtl::EFCreateError(path);
  // Qt's BMP writer stores 32-bit RGB images as 24 bits per pixel, bottom row first.
  QImage image = Impl->Image.isNull() ? QImage() : Impl->Image.convertToFormat(QImage::Format_RGB32);
  if (image.isNull() || !image.save(&file, "BMP") || !file.commit()) {
    file.cancelWriting();
    throw rtl::EFCreateError(path);
  }
}

// ---- drawing surfaces

HBITMAP CreateDIBitmap(HDC, const void* header, std::uint32_t init, const void* bits, const void* info, unsigned) {
  const auto* h = static_cast<const std::uint8_t*>(header);
  const int width = LongAt(h + 4);
  const int height = LongAt(h + 8);
  const int bitCount = rtl::LoadWord(h + 14);
  auto* bitmap = new TGdiBitmap;
  try {
    bitmap->Image = NewImage(width, height);
  } catch (...) {
    delete bitmap;
    throw;
  }
  if (!(init & CBM_INIT) || bitmap->Image.isNull()) return bitmap;

  const auto* palette = static_cast<const std::uint8_t*>(info) + 40;
  QRgb colours[256];
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t* q = palette + 4 * i;
    colours[i] = bitCount == 8 ? qRgb(q[2], q[1], q[0]) : 0;
  }
  const std::size_t stride = (static_cast<std::size_t>(width) * (bitCount / 8) + 3) & ~std::size_t{3};
  const auto* pixels = static_cast<const std::uint8_t*>(bits);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::size_t>(height - 1 - y) * stride;  // bottom-up
    auto* line = reinterpret_cast<QRgb*>(bitmap->Image.scanLine(y));
    if (bitCount == 8)
      for (int x = 0; x < width; ++x) line[x] = colours[row[x]];
    else
      for (int x = 0; x < width; ++x) line[x] = qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
  }
  return bitmap;
}

HDC CreateCompatibleDC(HDC) { return new TGdiSurface; }

HBITMAP SelectObject(HDC surface, HBITMAP bitmap) {
  HBITMAP previous = surface->Selected;
  surface->Selected = bitmap;
  return previous;
}

bool BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, std::uint32_t) {
  QImage* to = dest ? dest->Target() : nullptr;
  QImage* from = source ? source->Target() : nullptr;
  if (!to || !from || to->isNull() || from->isNull()) return false;
  for (int row = 0; row < height; ++row) {
    int ty = y + row, sy = sourceY + row;
    if (ty < 0 || ty >= to->height() || sy < 0 || sy >= from->height()) continue;
    const auto* in = reinterpret_cast<const QRgb*>(from->constScanLine(sy));
    auto* out = reinterpret_cast<QRgb*>(to->scanLine(ty));
    for (int col = 0; col < width; ++col) {
      int tx = x + col, sx = sourceX + col;
      if (tx >= 0 && tx < to->width() && sx >= 0 && sx < from->width()) out[tx] = in[sx];
    }
  }
  return true;
}

bool DeleteDC(HDC surface) {
  delete surface;
  return true;
}

bool DeleteObject(HBITMAP bitmap) {
  delete bitmap;
  return true;
}

}  // namespace vcl
