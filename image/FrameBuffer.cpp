#include "image/FrameBuffer.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <tuple>
#include <unordered_set>

#include "rtl/HugePages.h"
#include "rtl/ToolFiles.h"

namespace image {

namespace {

using decode::FrameBufferHeight;
using decode::FrameBufferWidth;

// R | G << 8 | B << 16.
constexpr std::uint32_t Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | g << 8 | b << 16; }

void Put(std::uint8_t* out, std::uint32_t colour) {
  out[0] = static_cast<std::uint8_t>(colour);
  out[1] = static_cast<std::uint8_t>(colour >> 8);
  out[2] = static_cast<std::uint8_t>(colour >> 16);
}

// Units nothing covers: the checker paint programs show for "nothing here",
// in squares of CheckerSize pixels.
constexpr std::uint32_t CheckerLight = Rgb(0xFF, 0xFF, 0xFF), CheckerDark = Rgb(0xCC, 0xCC, 0xCC);
constexpr unsigned CheckerSize = 8;
constexpr std::size_t TakenBytes = std::size_t{FrameBufferWidth} * FrameBufferHeight;  // a byte a unit

// Outlines of overlapping blocks, a colour a kind that textures seldom have.
constexpr std::uint32_t OutlineColour[] = {
    Rgb(0xFF, 0x00, 0xFF),  // Pixels: magenta
    Rgb(0x00, 0xFF, 0xFF),  // Clut: cyan
};

// The units of a CLUT span, [x0, x1) of its row y, `unit` pixels each.
void DrawClutSpan(const TVramRect& rect, unsigned y, unsigned x0, unsigned x1, const decode::TTimPicture& picture,
                  unsigned unit, std::uint8_t* out) {
  for (unsigned x = x0; x < x1; ++x) {
    const std::size_t at = std::size_t{y - rect.Y} * rect.W + (x - rect.X);
    const std::uint32_t colour =
        decode::ConvertColour(at < picture.Clut.size() ? picture.Clut[at] : 0, decode::TAlphaRule::None);
    for (unsigned i = 0; i < unit; ++i, out += 3) Put(out, colour);
  }
}

// The pixels of a span, units [x0, x1) of a picture row decoded as RGBA
// into `row`: each output column shows the pixel under its left edge.
void DrawPixelSpan(const TVramRect& rect, unsigned x0, unsigned x1, unsigned width, const std::uint8_t* row,
                   unsigned unit, std::uint8_t* out) {
  const std::size_t across = std::size_t{rect.W} * unit;  // the whole rectangle's pixels
  const std::size_t from = std::size_t{x0 - rect.X} * unit, to = std::size_t{x1 - rect.X} * unit;
  if (from >= to) return;
  // Column x shows pixel x * width / across, stepped without dividing.
  std::size_t column = from * width / across, rest = from * width % across;
  const auto next = [&] {
    for (rest += width; rest >= across; rest -= across) ++column;
  };
  // Four bytes a pixel, R, G, B and the alpha the next pixel overwrites:
  // one store instead of three. The last takes three.
  for (std::size_t x = from; x + 1 < to; ++x, out += 3, next()) std::memcpy(out, row + column * 4, 4);
  std::memcpy(out, row + column * 4, 3);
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

TFrameBuffer::TFrameBuffer() = default;

TFrameBuffer::~TFrameBuffer() = default;

TFrameBuffer::TArea TFrameBuffer::Inside(const TVramRect& rect) {
  return {std::min(rect.X, FrameBufferWidth), std::min(rect.Y, FrameBufferHeight),
          std::min(rect.X + rect.W, FrameBufferWidth), std::min(rect.Y + rect.H, FrameBufferHeight)};
}

std::size_t TFrameBuffer::Place(const std::string& name, const decode::TTimPicture& layout) {
  TTimBlocks blocks;
  // In the file's order: the CLUT block comes first.
  for (TVramKind kind : {TVramKind::Clut, TVramKind::Pixels}) {
    const decode::TTimBlock& block = kind == TVramKind::Clut ? layout.ClutBlock : layout.PixelBlock;
    if (!block.Present || block.W == 0 || block.H == 0) continue;
    TVramRect rect;
    rect.Name = name;
    rect.Kind = kind;
    rect.Mode = layout.Mode;
    rect.X = block.X;
    rect.Y = block.Y;
    rect.W = block.W;
    rect.H = block.H;
    rect.Clipped = rect.X + rect.W > FrameBufferWidth || rect.Y + rect.H > FrameBufferHeight;
    (kind == TVramKind::Clut ? blocks.Clut : blocks.Pixels) = Placed.size();
    Placed.push_back(std::move(rect));
    BlockTim.push_back(Tims.size());
  }
  Tims.push_back(blocks);
  return Tims.size() - 1;
}

unsigned TFrameBuffer::FinestUnitWidth() const {
  unsigned width = 1;
  for (const TVramRect& rect : Placed)
    if (rect.Kind == TVramKind::Pixels) width = std::max(width, UnitWidthOfMode(rect.Mode));
  return width;
}

// In huge pages, since the first touch of each 4 kB page costs more than
// what is done with it; they come zeroed.
void TFrameBuffer::Reserve() {
  Memory = std::make_unique<rtl::THugePages>(TakenBytes);
  Memory->Touch(TakenBytes);
}

std::vector<std::size_t> TFrameBuffer::FindShown(unsigned unitWidth) {
  if (unitWidth < 1 || unitWidth > MaxUnitWidth)
    throw rtl::EToolError("unit width " + std::to_string(unitWidth) + " is not from 1 to " +
                          std::to_string(MaxUnitWidth));
  Unit = unitWidth;
  if (!Memory || Taken) Memory = std::make_unique<rtl::THugePages>(TakenBytes);  // fresh: zeroed
  Taken = Memory->Data();
  // From the topmost block down, each takes the units no block above it
  // took: a unit is looked at once for each block over it, and a row's
  // taken units are passed over at the speed of memchr.
  Shows.assign(Placed.size(), {});
  std::vector<std::size_t> perRow(FrameBufferHeight + 1);
  // A block leaves every unit of its area taken, so one placed where a
  // block above it lies already shows nothing: a disc's TIMs come many
  // times over, each copy where its header puts it.
  std::unordered_set<std::uint64_t> covered;
  covered.reserve(Placed.size());
  for (std::size_t r = Placed.size(); r-- > 0;) {
    const TArea area = Inside(Placed[r]);
    if (area.Empty()) continue;
    if (!covered.insert(std::uint64_t{area.X0} << 48 | std::uint64_t{area.Y0} << 32 | area.X1 << 16 | area.Y1).second)
      continue;
    for (unsigned y = area.Y0; y < area.Y1; ++y) {
      std::uint8_t* row = Taken + std::size_t{y} * FrameBufferWidth;
      unsigned x = area.X0;
      while (x < area.X1) {
        const void* free = std::memchr(row + x, 0, area.X1 - x);
        if (!free) break;
        const auto from = static_cast<unsigned>(static_cast<const std::uint8_t*>(free) - row);
        const void* next = std::memchr(row + from, 1, area.X1 - from);
        const unsigned to = next ? static_cast<unsigned>(static_cast<const std::uint8_t*>(next) - row) : area.X1;
        Shows[r].push_back(
            {static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(to)});
        ++perRow[y + 1];
        std::memset(row + from, 1, to - from);
        x = to;
      }
    }
  }
  // The same spans row by row, for the rows to be drawn one at a time.
  std::partial_sum(perRow.begin(), perRow.end(), perRow.begin());
  RowStart = perRow;
  RowSpans.resize(RowStart.back());
  for (std::size_t b = 0; b < Placed.size(); ++b) {
    std::uint32_t within = 0;
    for (const TSpan& span : Shows[b]) {
      RowSpans[perRow[span.Y]++] = {static_cast<std::uint32_t>(b), span.X0, span.X1, within};
      within += static_cast<std::uint32_t>(span.X1 - span.X0) * Unit * 3;
    }
  }
  DrawnAt.assign(Placed.size(), NotDrawn);
  std::vector<std::size_t> shown;
  ShownOf.assign(Tims.size(), NoBlock);
  for (std::size_t t = 0; t < Tims.size(); ++t) {
    const TTimBlocks& b = Tims[t];
    if ((b.Clut != NoBlock && !Shows[b.Clut].empty()) || (b.Pixels != NoBlock && !Shows[b.Pixels].empty())) {
      ShownOf[t] = shown.size();
      shown.push_back(t);
    }
  }
  Shown.assign(shown.size(), {});
  // The checker's two kinds of row: its pattern repeats every two squares.
  for (unsigned dark = 0; dark < 2; ++dark) {
    Checker[dark].resize(std::size_t{Width()} * 3);
    for (unsigned x = 0; x < Width(); ++x)
      Put(&Checker[dark][3 * std::size_t{x}], ((x / CheckerSize + dark) & 1) ? CheckerDark : CheckerLight);
  }
  return shown;
}

void TFrameBuffer::Keep(std::size_t tim, decode::TTimPicture picture, rtl::TByteView input) {
  if (ShownOf.at(tim) == NoBlock) return;
  TShownTim& kept = Shown[ShownOf[tim]];
  kept.Kept = true;
  kept.Picture = std::move(picture);
  kept.Input = input;
}

void TFrameBuffer::Draw(std::size_t tim, const decode::TTimPicture& picture, rtl::TByteView input) {
  const TTimBlocks& b = Tims.at(tim);
  if (b.Clut != NoBlock && !Shows[b.Clut].empty()) {
    const TVramRect& rect = Placed[b.Clut];
    DrawnAt[b.Clut] = Drawn.size();
    for (const TSpan& span : Shows[b.Clut]) {
      const std::size_t at = Drawn.size();
      Drawn.resize(at + static_cast<std::size_t>(span.X1 - span.X0) * Unit * 3);
      DrawClutSpan(rect, span.Y, span.X0, span.X1, picture, Unit, &Drawn[at]);
    }
  }
  if (b.Pixels != NoBlock && !Shows[b.Pixels].empty()) {
    const TVramRect& rect = Placed[b.Pixels];
    DrawnAt[b.Pixels] = Drawn.size();
    std::vector<std::uint8_t> row(std::size_t{picture.Width} * 4);
    decode::TRgbaRows rows(picture, 0, decode::TAlphaRule::None, input);
    unsigned decoded = ~0u;
    for (const TSpan& span : Shows[b.Pixels]) {
      const std::size_t at = Drawn.size();
      Drawn.resize(at + static_cast<std::size_t>(span.X1 - span.X0) * Unit * 3);
      if (picture.Width > 0 && span.Y != decoded) rows.ReadRow(span.Y - rect.Y, row.data());
      decoded = span.Y;
      if (picture.Width > 0) DrawPixelSpan(rect, span.X0, span.X1, picture.Width, row.data(), Unit, &Drawn[at]);
    }
  }
}

void TFrameBuffer::Finish(bool listEvery) {
  // Every pair that shares a unit: blocks in order of their left edge, each
  // against those that start before it ends. Each block's list comes out in
  // that order too: the partners to its left were handed theirs first.
  const std::size_t count = Placed.size();
  std::vector<TArea> areas;
  areas.reserve(count);
  for (const TVramRect& rect : Placed) areas.push_back(Inside(rect));
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return areas[a].X0 < areas[b].X0; });
  // The pairs are counted over copies in that order, side by side: a disc
  // stacks hundreds of blocks on one place, and reaching each through the
  // order and its whole record took most of the time.
  std::vector<TArea> sorted(count);
  std::vector<std::uint32_t> counts(count);
  for (std::size_t i = 0; i < count; ++i) {
    sorted[i] = areas[order[i]];
    counts[i] = Placed[order[i]].OverlapCount;
  }
  const auto add = [&](std::size_t to, std::size_t other) {
    if (listEvery || counts[to] < MaxOverlapsListed) Placed[order[to]].Overlaps.push_back(order[other]);
    ++counts[to];
  };
  for (std::size_t i = 0; i < count; ++i) {
    const TArea a = sorted[i];
    if (a.Empty()) continue;
    for (std::size_t j = i + 1; j < count && sorted[j].X0 < a.X1; ++j) {
      const TArea& b = sorted[j];
      if (b.Empty() || b.Y0 >= a.Y1 || a.Y0 >= b.Y1) continue;
      add(i, j);
      add(j, i);
    }
  }
  for (std::size_t i = 0; i < count; ++i) Placed[order[i]].OverlapCount = counts[i];
  // The outlines, drawn row by row later. Of blocks at the same place and
  // of the same kind only the last is kept: every pixel shows the last
  // outline over it, and a disc repeats its textures' places many times.
  std::vector<bool> later(count);
  std::vector<std::uint32_t> byPlace;
  for (std::uint32_t i = 0; i < count; ++i)
    if (Placed[i].OverlapCount > 0 && !areas[i].Empty()) byPlace.push_back(i);
  const auto key = [&](std::uint32_t i) {
    const TArea& a = areas[i];
    return std::make_tuple(a.X0, a.Y0, a.X1, a.Y1, Placed[i].Kind);
  };
  std::stable_sort(byPlace.begin(), byPlace.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  for (std::size_t i = 0; i + 1 < byPlace.size(); ++i)
    if (key(byPlace[i]) == key(byPlace[i + 1])) later[byPlace[i]] = true;  // stable: byPlace[i + 1] comes after
  Outlines.clear();
  for (std::uint32_t i = 0; i < count; ++i)
    if (Placed[i].OverlapCount > 0 && !areas[i].Empty() && !later[i]) Outlines.push_back({areas[i], Placed[i].Kind});
}

// One thread's rows: the checker, the spans that show on each row, and the
// outlines over them. Each TIM kept is decoded a row at a time, by every
// thread on its own.
class TFrameBuffer::TRows : public TRowWriter {
public:
  explicit TRows(const TFrameBuffer& frame) : Frame(frame), Decoders(frame.Shown.size()) {}

  void WriteRow(unsigned y, std::uint8_t* out) override {
    const TFrameBuffer& f = Frame;
    const unsigned unit = f.Unit;
    std::memcpy(out, f.Checker[(y / CheckerSize) & 1].data(), f.Checker[0].size());
    for (std::size_t i = f.RowStart[y]; i < f.RowStart[y + 1]; ++i) {
      const TRowSpan& span = f.RowSpans[i];
      const TVramRect& rect = f.Placed[span.Block];
      std::uint8_t* at = out + std::size_t{span.X0} * unit * 3;
      const std::size_t bytes = static_cast<std::size_t>(span.X1 - span.X0) * unit * 3;
      if (f.DrawnAt[span.Block] != NotDrawn) {
        std::memcpy(at, &f.Drawn[f.DrawnAt[span.Block] + span.Within], bytes);
        continue;
      }
      const std::size_t shown = f.ShownOf[f.BlockTim[span.Block]];
      const TShownTim& tim = f.Shown[shown];
      if (!tim.Kept) continue;
      if (rect.Kind == TVramKind::Clut) {
        DrawClutSpan(rect, y, span.X0, span.X1, tim.Picture, unit, at);
        continue;
      }
      if (tim.Picture.Width == 0) {  // a 24-bit block one unit wide holds no whole pixel
        std::memset(at, 0, bytes);
        continue;
      }
      TDecoder& decoder = Decoders[shown];
      if (!decoder.Rows) {
        decoder.Rows = std::make_unique<decode::TRgbaRows>(tim.Picture, 0, decode::TAlphaRule::None, tim.Input);
        decoder.Row.resize(std::size_t{tim.Picture.Width} * 4);
      }
      if (decoder.Decoded != y) decoder.Rows->ReadRow(y - rect.Y, decoder.Row.data());
      decoder.Decoded = y;
      DrawPixelSpan(rect, span.X0, span.X1, tim.Picture.Width, decoder.Row.data(), unit, at);
    }
    for (const TOutline& outline : f.Outlines) {
      const TArea& area = outline.Area;
      if (y < area.Y0 || y >= area.Y1) continue;
      const std::uint32_t colour = OutlineColour[static_cast<int>(outline.Kind)];
      const std::size_t left = std::size_t{area.X0} * unit, right = std::size_t{area.X1} * unit - 1;
      // A block two rows high or less (most CLUTs are one) is marked at its
      // ends only, so its colours still show; likewise one two pixels wide.
      if (area.Y1 - area.Y0 > 2 && (y == area.Y0 || y == area.Y1 - 1))
        for (std::size_t x = left; x <= right; ++x) Put(out + 3 * x, colour);
      if (right - left > 1) {
        Put(out + 3 * left, colour);
        Put(out + 3 * right, colour);
      }
    }
  }

private:
  struct TDecoder {
    std::unique_ptr<decode::TRgbaRows> Rows;
    std::vector<std::uint8_t> Row;  // RGBA
    unsigned Decoded = ~0u;         // the frame-buffer row in Row
  };
  const TFrameBuffer& Frame;
  std::vector<TDecoder> Decoders;  // a TIM that shows each, made when first needed
};

std::unique_ptr<TRowWriter> TFrameBuffer::RowWriter() const { return std::make_unique<TRows>(*this); }

}  // namespace image
