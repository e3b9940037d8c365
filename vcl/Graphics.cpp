#include <QSaveFile>

#include <algorithm>
#include <cstring>
#include <memory>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "rtl/Cpu.h"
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

template <class TBitmapImpl>
QImage& Made(TBitmapImpl& bitmap) {
  if (bitmap.Image.isNull()) bitmap.Image = NewImage(bitmap.PendingWidth, bitmap.PendingHeight);
  return bitmap.Image;
}

}  // namespace

const QImage& NativeImage(const TBitmap& bitmap) { return Made(TNative::Of(bitmap)); }
QImage& NativeImage(TBitmap& bitmap) { return Made(TNative::Of(bitmap)); }

// ---- TBitmap

TBitmap::TBitmap() : Impl(new TImpl) { Impl->Canvas.Canvas = this; }
TBitmap::~TBitmap() = default;

void TBitmap::SetWidth(int width) {
  Impl->PendingWidth = width;
  Impl->Image = QImage();
}

void TBitmap::SetHeight(int height) {
  Impl->PendingHeight = height;
  Impl->Image = QImage();
}

// The size asked for, kept also while one side is still 0 and there is no
// image yet, so that width and height can be set one after the other.
int TBitmap::Width() const { return Impl->PendingWidth; }
int TBitmap::Height() const { return Impl->PendingHeight; }

HDC TBitmap::CanvasHandle() { return &Impl->Canvas; }

std::uint32_t TBitmap::Pixel(int x, int y) const { return NativeImage(*this).pixel(x, y) & 0xFFFFFF; }

void TBitmap::Assign(const TBitmap& other) {
  Impl->Image = NativeImage(other);
  Impl->PendingWidth = other.Width();
  Impl->PendingHeight = other.Height();
}

bool TBitmap::Empty() const { return NativeImage(*this).isNull(); }

void TBitmap::SaveToFile(const std::string& path) const {
  QSaveFile file(ToFileName(path));
  if (!file.open(QIODevice::WriteOnly)) throw rtl::EFCreateError(path);
  // Qt's BMP writer stores 32-bit RGB images as 24 bits per pixel, bottom row first.
  const QImage& own = NativeImage(*this);
  QImage image = own.isNull() ? QImage() : own.convertToFormat(QImage::Format_RGB32);
  if (image.isNull() || !image.save(&file, "BMP") || !file.commit()) {
    file.cancelWriting();
    throw rtl::EFCreateError(path);
  }
}

// ---- drawing surfaces

namespace {

// DIB rows into rows of the display bitmap, one pass each, no call per pixel.
void PalettedRow(const std::uint8_t* in, QRgb* out, int width, const QRgb* colours) {
  for (int x = 0; x < width; ++x) out[x] = colours[in[x]];
}

// Blue, green, red in the DIB are the low three bytes of a display pixel:
// four bytes read at a pixel, the fourth made opaque. The last pixel is read
// byte by byte, since its row may end the buffer.
void BgrRowPlain(const std::uint8_t* in, QRgb* out, int width, int x) {
  for (; x + 1 < width; ++x) out[x] = rtl::LoadLong(in + 3 * x) | 0xFF000000u;
  if (x < width) out[x] = qRgb(in[3 * x + 2], in[3 * x + 1], in[3 * x]);
}

#if defined(__x86_64__) && defined(__GNUC__)
bool HasSsse3() { return rtl::CpuFeatures().Ssse3; }

// Four pixels a step: 16 bytes read, 12 of them spread over 16 and made opaque.
__attribute__((target("ssse3"))) int BgrRowSsse3(const std::uint8_t* in, QRgb* out, int width) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; 3 * x + 16 <= 3 * width; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(_mm_shuffle_epi8(v, spread), opaque));
  }
  return x;
}
#endif

void BgrRow(const std::uint8_t* in, QRgb* out, int width) {
  int x = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (HasSsse3()) x = BgrRowSsse3(in, out, width);
#endif
  BgrRowPlain(in, out, width, x);
}

}  // namespace

HBITMAP CreateDIBitmap(HDC, const void* header, std::uint32_t init, const void* bits, const void* info, unsigned) {
  const auto* h = static_cast<const std::uint8_t*>(header);
  const int width = LongAt(h + 4);
  const int height = LongAt(h + 8);
  const int bitCount = rtl::LoadWord(h + 14);
  auto bitmap = std::make_unique<TGdiBitmap>();
  bitmap->Image = NewImage(width, height);
  if (!(init & CBM_INIT) || bitmap->Image.isNull()) return bitmap.release();

  QRgb colours[256] = {};
  if (bitCount == 8) {
    const auto* palette = static_cast<const std::uint8_t*>(info) + 40;
    for (int i = 0; i < 256; ++i) colours[i] = qRgb(palette[4 * i + 2], palette[4 * i + 1], palette[4 * i]);
  }
  const std::size_t stride = (static_cast<std::size_t>(width) * (bitCount / 8) + 3) & ~std::size_t{3};
  const auto* pixels = static_cast<const std::uint8_t*>(bits);
  uchar* lines = bitmap->Image.bits();
  const qsizetype lineBytes = bitmap->Image.bytesPerLine();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::size_t>(height - 1 - y) * stride;  // bottom-up
    auto* line = reinterpret_cast<QRgb*>(lines + y * lineBytes);
    if (bitCount == 8)
      PalettedRow(row, line, width, colours);
    else
      BgrRow(row, line, width);
  }
  return bitmap.release();
}

HDC CreateCompatibleDC(HDC) { return new TGdiSurface; }

HBITMAP SelectObject(HDC surface, HBITMAP bitmap) {
  HBITMAP previous = surface->Selected;
  surface->Selected = bitmap;
  return previous;
}

QSize TGdiSurface::Size() const {
  if (Canvas) return {Canvas->Width(), Canvas->Height()};
  return Selected ? Selected->Image.size() : QSize();
}

QImage* TGdiSurface::Target() {
  if (Canvas) return &NativeImage(*Canvas);
  return Selected ? &Selected->Image : nullptr;
}

void TGdiSurface::Take(const QImage& pixels) {
  if (Canvas)
    TNative::Of(*Canvas).Image = pixels;
  else if (Selected)
    Selected->Image = pixels;
}

// Clipped once against both bitmaps, then copied a row at a time. A blit of
// a whole bitmap onto a whole bitmap of its size copies nothing: the
// destination shares the source's pixels, and whichever is drawn into next
// gets its own copy first.
bool BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, std::uint32_t) {
  if (!dest || !source) return false;
  const QSize toSize = dest->Size(), fromSize = source->Size();
  if (toSize.isEmpty() || fromSize.isEmpty()) return false;
  const int firstColumn = std::max({0, -x, -sourceX});
  const int endColumn = std::min({width, toSize.width() - x, fromSize.width() - sourceX});
  const int firstRow = std::max({0, -y, -sourceY});
  const int endRow = std::min({height, toSize.height() - y, fromSize.height() - sourceY});
  if (firstColumn >= endColumn || firstRow >= endRow) return true;
  QImage* from = source->Target();
  if (toSize == fromSize && x + firstColumn == 0 && sourceX + firstColumn == 0 && y + firstRow == 0 &&
      sourceY + firstRow == 0 && endColumn - firstColumn == toSize.width() && endRow - firstRow == toSize.height()) {
    dest->Take(*from);
    return true;
  }
  QImage* to = dest->Target();
  const std::size_t rowBytes = static_cast<std::size_t>(endColumn - firstColumn) * sizeof(QRgb);
  uchar* out = to->bits();  // made the bitmap's own before it is written, when shared
  const uchar* in = from->constBits();
  for (int row = firstRow; row < endRow; ++row)
    std::memmove(out + (y + row) * to->bytesPerLine() + (x + firstColumn) * sizeof(QRgb),
                 in + (sourceY + row) * from->bytesPerLine() + (sourceX + firstColumn) * sizeof(QRgb), rowBytes);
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
