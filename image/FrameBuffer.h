// The console's frame buffer drawn as one picture: every TIM where its
// header puts it, pixels and palettes, so that the pieces a game keeps in
// video memory together are seen together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/TimPicture.h"

namespace image {

enum class TVramKind { Pixels, Clut };
const char* VramKindName(TVramKind kind);  // "pixels", "clut"

// Pixels a 16-bit unit takes at the scale of mode `mode`: 4 for 4-bit
// pictures, 2 for 8-bit, 1 for the others.
unsigned UnitWidthOfMode(unsigned mode);

// 4 already shows every pixel of a 4-bit picture; past 8 a frame buffer
// is only wider, and its picture 64 MiB and more.
constexpr unsigned MaxUnitWidth = 8;

// One block drawn: a picture's pixels or its CLUT.
struct TVramRect {
  std::string Name;
  TVramKind Kind = TVramKind::Pixels;
  unsigned Mode = 0;                    // of the TIM it belongs to
  unsigned X = 0, Y = 0, W = 0, H = 0;  // in units, as the header gives them
  bool Clipped = false;                 // reaches past the frame buffer; only the part inside is drawn
  // The blocks it shares units with, as indices into the list, in the
  // order they were drawn (32 bits: a whole disc's blocks may overlap
  // each other many times over).
  std::vector<std::uint32_t> Overlaps;
};

// The frame buffer's 1024 x 512 units, `unitWidth` pixels wide and one
// row high each, drawn block by block, the later over the earlier.
class TFrameBuffer {
public:
  // Throws rtl::EToolError for a unit width outside 1 to MaxUnitWidth.
  explicit TFrameBuffer(unsigned unitWidth);

  unsigned UnitWidth() const { return Unit; }

  // Draws the TIM's CLUT block as its 16-bit colours, a unit each, then
  // its pixels through palette row 0, stretched or squeezed across their
  // rectangle where the picture's mode has another scale than the unit
  // width. `input` as for decode::TRgbaRows. Blocks of no units are
  // neither drawn nor listed.
  void Draw(const std::string& name, const decode::TTimPicture& picture, decode::TByteView input = {});

  // The blocks drawn so far, in order; their Overlaps once Finish ran.
  const std::vector<TVramRect>& Rects() const { return Drawn; }

  // Ends the drawing: finds the overlaps, outlines every block that has
  // one (all outlines over all blocks, so the one drawn over shows too),
  // and fills the units nothing covers with a plain checker. Call once.
  decode::TRgbaImage Finish();

private:
  void DrawClut(const decode::TTimPicture& picture);
  void DrawPixels(const decode::TTimPicture& picture, decode::TByteView input);
  void Outline(const TVramRect& rect);

  unsigned Unit;
  decode::TRgbaImage Image;
  std::vector<std::uint8_t> Covered;  // a byte a unit: anything drawn there
  std::vector<TVramRect> Drawn;
  std::vector<std::uint8_t> Row;      // one picture row, RGBA
  std::vector<unsigned> Columns;      // the picture's pixel each output column shows
};

}  // namespace image
