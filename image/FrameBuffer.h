// The console's frame buffer drawn as one picture: every TIM where its
// header puts it, pixels and palettes, so that the pieces a game keeps in
// video memory together are seen together.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/TimPicture.h"
#include "image/BandPng.h"
#include "rtl/HugePages.h"

namespace image {

enum class TVramKind { Pixels, Clut };
const char* VramKindName(TVramKind kind);  // "pixels", "clut"

// Pixels a 16-bit unit takes at the scale of mode `mode`: 4 for 4-bit
// pictures, 2 for 8-bit, 1 for the others.
unsigned UnitWidthOfMode(unsigned mode);

// 4 already shows every pixel of a 4-bit picture; 8 makes the picture
// 8,192 pixels wide, and more would only widen it.
constexpr unsigned MaxUnitWidth = 8;

// One block drawn: a picture's pixels or its CLUT.
struct TVramRect {
  std::string Name;
  TVramKind Kind = TVramKind::Pixels;
  unsigned Mode = 0;                    // of the TIM it belongs to
  unsigned X = 0, Y = 0, W = 0, H = 0;  // in units, as the header gives them
  bool Clipped = false;                 // reaches past the frame buffer; only the part inside is drawn
  // How many blocks it shares units with, and which, as indices into the
  // list in the order of their left edges: all of them, or the first
  // MaxOverlapsListed (see TFrameBuffer::Finish).
  std::uint32_t OverlapCount = 0;
  std::vector<std::uint32_t> Overlaps;
};

// Overlaps listed of each block unless every one is asked for: a whole
// disc's blocks may overlap each other many times over, and only scripts
// want every pair.
constexpr std::size_t MaxOverlapsListed = 4;

// The frame buffer's 1024 x 512 units as an opaque picture, so many
// pixels wide and one row high each. TIMs are placed in order, each over
// those before it, and then only the ones that show are read: across a
// whole disc most textures share a few places, and each unit is drawn
// once. Units that nothing covers show a plain checker. The picture is
// never held whole: its rows are drawn as the PNG's bands compress them,
// from the TIMs kept, since first touching a whole picture's megabytes
// costs more than anything drawn on them (bench/README.md).
class TFrameBuffer {
public:
  TFrameBuffer();
  ~TFrameBuffer();
  TFrameBuffer(const TFrameBuffer&) = delete;
  TFrameBuffer& operator=(const TFrameBuffer&) = delete;

  // Adds a TIM's blocks from its layout (headers and sizes are enough),
  // over every block added before: its CLUT, then its pixels. Blocks of no
  // units are not listed. Returns the TIM's number, from 0.
  std::size_t Place(const std::string& name, const decode::TTimPicture& layout);

  // The scale of the finest mode among the pictures placed: 4 where a
  // 4-bit one is, else 2 where an 8-bit one is, else 1.
  unsigned FinestUnitWidth() const;

  // Makes the memory FindShown marks units taken in, and has the kernel
  // back it now: it may run on another thread while blocks are placed, so
  // that a fresh huge page's zeroing, which can take milliseconds, is not
  // waited on after them. Optional; call it once, before FindShown.
  void Reserve();

  // Ends the placing and finds the units each block shows, at `unitWidth`
  // pixels a unit: the numbers of the TIMs some unit of which shows, in
  // order. The others lie wholly under later blocks and need not be read.
  // Throws rtl::EToolError for a unit width outside 1 to MaxUnitWidth.
  std::vector<std::size_t> FindShown(unsigned unitWidth);

  // Once FindShown ran: the scale and the size in pixels.
  unsigned UnitWidth() const { return Unit; }
  unsigned Width() const { return decode::FrameBufferWidth * Unit; }
  unsigned Height() const { return decode::FrameBufferHeight; }

  // Gives the units of TIM `tim` that show: its CLUT as its 16-bit colours,
  // a unit each, and its pixels through palette row 0, stretched or
  // squeezed across their rectangle where the picture's mode has another
  // scale than the unit width (each column shows the pixel under its left
  // edge). `picture` is the TIM placed as `tim`, read whole; `input` as for
  // decode::TRgbaRows. Keep holds both, and `input` must outlast the rows
  // written; Draw draws the units at once, for a TIM whose bytes are not
  // kept. A TIM that shows and is given neither way keeps the checker.
  void Keep(std::size_t tim, decode::TTimPicture picture, rtl::TByteView input = {});
  void Draw(std::size_t tim, const decode::TTimPicture& picture, rtl::TByteView input = {});

  // The blocks placed, in drawing order; their overlaps once Finish ran.
  const std::vector<TVramRect>& Rects() const { return Placed; }

  // Finds the overlaps, every one of them with `listEvery`, and outlines
  // every block that has one (all outlines over all blocks, so the one
  // drawn over shows too). Call once, when the placing has ended; it may
  // run on another thread while FindShown, Keep and Draw are called, as it
  // touches only the overlaps and the outlines.
  void Finish(bool listEvery);

  // Once Finish ran: a writer of the picture's rows, Width() pixels of R,
  // G, B each, for one thread of the PNG's bands (TRowWriters). Writers made from
  // one frame buffer may write at once on threads of their own.
  std::unique_ptr<TRowWriter> RowWriter() const;

private:
  class TRows;
  // Units [X0, X1) of row Y that a block shows.
  struct TSpan {
    std::uint16_t Y, X0, X1;
  };
  // Units [X0, X1) of a row that block Block shows, and where Draw put
  // their pixels (Within: from the block's first drawn pixel).
  struct TRowSpan {
    std::uint32_t Block;
    std::uint16_t X0, X1;
    std::uint32_t Within;
  };
  struct TTimBlocks {
    std::size_t Clut = NoBlock, Pixels = NoBlock;  // indices into Placed
  };
  // What a TIM that shows was given as.
  struct TShownTim {
    bool Kept = false;
    decode::TTimPicture Picture;
    rtl::TByteView Input;
  };
  // A block's units inside the frame buffer, [X0, X1) x [Y0, Y1).
  struct TArea {
    unsigned X0, Y0, X1, Y1;
    bool Empty() const { return X0 >= X1 || Y0 >= Y1; }
  };
  struct TOutline {
    TArea Area;
    TVramKind Kind;
  };
  static constexpr std::size_t NoBlock = ~std::size_t{0};
  static constexpr std::size_t NotDrawn = ~std::size_t{0};
  static TArea Inside(const TVramRect& rect);

  unsigned Unit = 0;
  std::unique_ptr<rtl::THugePages> Memory;
  std::uint8_t* Taken = nullptr;  // a byte a unit: a block above has taken it (FindShown)
  std::vector<TVramRect> Placed;
  std::vector<TTimBlocks> Tims;
  std::vector<std::size_t> BlockTim;      // a block's TIM
  std::vector<std::vector<TSpan>> Shows;  // a list a block
  std::vector<TRowSpan> RowSpans;         // all blocks' spans, row after row
  std::vector<std::size_t> RowStart;      // RowSpans of row y from RowStart[y] to RowStart[y + 1]
  std::vector<std::size_t> ShownOf;       // a TIM's index into Shown, or NoBlock
  std::vector<TShownTim> Shown;
  std::vector<std::size_t> DrawnAt;       // a block's pixels in Drawn, or NotDrawn
  std::vector<std::uint8_t> Drawn;        // what Draw drew, R, G, B, span after span
  std::vector<TOutline> Outlines;         // in drawing order, each the last of its like
  std::vector<std::uint8_t> Checker[2];   // a row of it, light square first and dark first
};

}  // namespace image
