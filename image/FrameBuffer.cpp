#include "image/FrameBuffer.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "rtl/Endian.h"
#include "rtl/ToolFiles.h"

namespace image {

namespace {

using decode::FrameBufferHeight;
using decode::FrameBufferWidth;

// Opaque R | G << 8 | B << 16 | A << 24.
constexpr std::uint32_t Opaque(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return r | g << 8 | b << 16 | 0xFF000000u;
}

// Units nothing covers: the checker paint programs show for "nothing here",
// in squares of CheckerSize pixels.
constexpr std::uint32_t CheckerLight = Opaque(0xFF, 0xFF, 0xFF), CheckerDark = Opaque(0xCC, 0xCC, 0xCC);
constexpr unsigned CheckerSize = 8;

// Outlines of overlapping blocks, a colour a kind that textures seldom have.
constexpr std::uint32_t OutlineColour[] = {
    Opaque(0xFF, 0x00, 0xFF),  // Pixels: magenta
    Opaque(0x00, 0xFF, 0xFF),  // Clut: cyan
};

// A block's units inside the frame buffer, [X0, X1) x [Y0, Y1).
struct TArea {
  unsigned X0, Y0, X1, Y1;
  bool Empty() const { return X0 >= X1 || Y0 >= Y1; }
};

TArea Inside(const TVramRect& rect) {
  return {std::min(rect.X, FrameBufferWidth), std::min(rect.Y, FrameBufferHeight),
          std::min(rect.X + rect.W, FrameBufferWidth), std::min(rect.Y + rect.H, FrameBufferHeight)};
}

}  // namespace

const char* VramKindName(TVramKind kind) { return kind == TVramKind::Pixels ? "pixels" : "clut"; }

unsigned UnitWidthOfMode(unsigned mode) {
  switch (mode) {
    case 0: return 4;
    case 1: return 2;
    default: return 1;
  }
}

TFrameBuffer::TFrameBuffer(unsigned unitWidth) : Unit(unitWidth) {
  if (unitWidth < 1 || unitWidth > MaxUnitWidth)
    throw rtl::EToolError("unit width " + std::to_string(unitWidth) + " is not from 1 to " +
                          std::to_string(MaxUnitWidth));
  Image.Width = FrameBufferWidth * Unit;
  Image.Height = FrameBufferHeight;
  Image.Pixels.assign(std::size_t{Image.Width} * Image.Height * 4, 0);
  Covered.assign(std::size_t{FrameBufferWidth} * FrameBufferHeight, 0);
}

void TFrameBuffer::Draw(const std::string& name, const decode::TTimPicture& picture, decode::TByteView input) {
  // In the file's order: the CLUT block comes first.
  const decode::TTimBlock* blocks[] = {&picture.ClutBlock, &picture.PixelBlock};
  for (TVramKind kind : {TVramKind::Clut, TVramKind::Pixels}) {
    const decode::TTimBlock& block = *blocks[static_cast<int>(kind == TVramKind::Pixels)];
    if (!block.Present || block.W == 0 || block.H == 0) continue;
    TVramRect rect;
    rect.Name = name;
    rect.Kind = kind;
    rect.Mode = picture.Mode;
    rect.X = block.X;
    rect.Y = block.Y;
    rect.W = block.W;
    rect.H = block.H;
    rect.Clipped = rect.X + rect.W > FrameBufferWidth || rect.Y + rect.H > FrameBufferHeight;
    Drawn.push_back(std::move(rect));
    const TArea area = Inside(Drawn.back());
    if (area.Empty()) continue;
    if (kind == TVramKind::Clut) DrawClut(picture);
    else DrawPixels(picture, input);
    for (unsigned y = area.Y0; y < area.Y1; ++y)
      std::memset(&Covered[std::size_t{y} * FrameBufferWidth + area.X0], 1, area.X1 - area.X0);
  }
}

void TFrameBuffer::DrawClut(const decode::TTimPicture& picture) {
  const decode::TTimBlock& block = picture.ClutBlock;
  const TArea area = Inside(Drawn.back());
  for (unsigned y = area.Y0; y < area.Y1; ++y) {
    std::uint8_t* out = &Image.Pixels[(std::size_t{y} * Image.Width + std::size_t{area.X0} * Unit) * 4];
    for (unsigned x = area.X0; x < area.X1; ++x) {
      const std::size_t at = std::size_t{y - block.Y} * block.W + (x - block.X);
      const std::uint32_t colour =
          decode::ConvertColour(at < picture.Clut.size() ? picture.Clut[at] : 0, decode::TAlphaRule::None);
      for (unsigned i = 0; i < Unit; ++i, out += 4) rtl::StoreLong(out, colour);
    }
  }
}

void TFrameBuffer::DrawPixels(const decode::TTimPicture& picture, decode::TByteView input) {
  const decode::TTimBlock& block = picture.PixelBlock;
  const TArea area = Inside(Drawn.back());
  const std::size_t span = std::size_t{block.W} * Unit;  // the whole rectangle's pixels across
  const std::size_t shown = std::size_t{area.X1 - area.X0} * Unit;
  const std::size_t start = (std::size_t{area.Y0} * Image.Width + std::size_t{area.X0} * Unit) * 4;
  const unsigned width = picture.Width;
  if (width == 0) {  // a 24-bit block one unit wide holds no whole pixel
    for (unsigned y = area.Y0; y < area.Y1; ++y) {
      std::uint8_t* out = &Image.Pixels[start + std::size_t{y - area.Y0} * Image.Width * 4];
      for (std::size_t x = 0; x < shown; ++x) rtl::StoreLong(out + 4 * x, Opaque(0, 0, 0));
    }
    return;
  }
  // Where the picture's scale is not the unit width's, each output column
  // shows the pixel under its left edge.
  const bool sameScale = width == span;
  if (!sameScale) {
    Columns.resize(shown);
    for (std::size_t x = 0; x < shown; ++x) Columns[x] = static_cast<unsigned>(x * width / span);
  }
  Row.resize(std::size_t{width} * 4);
  decode::TRgbaRows rows(picture, 0, decode::TAlphaRule::None, input);
  for (unsigned y = area.Y0; y < area.Y1; ++y) {
    rows.ReadRow(y - block.Y, Row.data());
    std::uint8_t* out = &Image.Pixels[start + std::size_t{y - area.Y0} * Image.Width * 4];
    if (sameScale) {
      std::memcpy(out, Row.data(), shown * 4);
    } else {
      for (std::size_t x = 0; x < shown; ++x) std::memcpy(out + 4 * x, &Row[std::size_t{Columns[x]} * 4], 4);
    }
  }
}

void TFrameBuffer::Outline(const TVramRect& rect) {
  const TArea area = Inside(rect);
  if (area.Empty()) return;
  const std::uint32_t colour = OutlineColour[static_cast<int>(rect.Kind)];
  const std::size_t left = std::size_t{area.X0} * Unit, right = std::size_t{area.X1} * Unit - 1;
  const auto at = [&](unsigned y, std::size_t x) { return &Image.Pixels[(std::size_t{y} * Image.Width + x) * 4]; };
  for (std::size_t x = left; x <= right; ++x) {
    rtl::StoreLong(at(area.Y0, x), colour);
    rtl::StoreLong(at(area.Y1 - 1, x), colour);
  }
  for (unsigned y = area.Y0; y < area.Y1; ++y) {
    rtl::StoreLong(at(y, left), colour);
    rtl::StoreLong(at(y, right), colour);
  }
}

decode::TRgbaImage TFrameBuffer::Finish() {
  // Every pair that shares a unit: blocks in order of their left edge, each
  // against those that start before it ends.
  std::vector<TArea> areas;
  areas.reserve(Drawn.size());
  for (const TVramRect& rect : Drawn) areas.push_back(Inside(rect));
  std::vector<std::uint32_t> order(Drawn.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return areas[a].X0 < areas[b].X0; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    const TArea& a = areas[order[i]];
    if (a.Empty()) continue;
    for (std::size_t j = i + 1; j < order.size() && areas[order[j]].X0 < a.X1; ++j) {
      const TArea& b = areas[order[j]];
      if (b.Empty() || b.Y0 >= a.Y1 || a.Y0 >= b.Y1) continue;
      Drawn[order[i]].Overlaps.push_back(order[j]);
      Drawn[order[j]].Overlaps.push_back(order[i]);
    }
  }
  for (TVramRect& rect : Drawn) std::sort(rect.Overlaps.begin(), rect.Overlaps.end());

  for (unsigned y = 0; y < FrameBufferHeight; ++y) {
    const std::uint8_t* covered = &Covered[std::size_t{y} * FrameBufferWidth];
    std::uint8_t* row = &Image.Pixels[std::size_t{y} * Image.Width * 4];
    for (unsigned x = 0; x < FrameBufferWidth; ++x) {
      if (covered[x]) continue;
      for (std::size_t p = std::size_t{x} * Unit; p < std::size_t{x + 1} * Unit; ++p)
        rtl::StoreLong(row + 4 * p, ((p / CheckerSize + y / CheckerSize) & 1) ? CheckerDark : CheckerLight);
    }
  }
  for (const TVramRect& rect : Drawn)
    if (!rect.Overlaps.empty()) Outline(rect);
  return std::move(Image);
}

}  // namespace image
