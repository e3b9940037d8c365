// Reducing a picture to fit a square, for thumbnails.
#pragma once

#include <cstdint>
#include <functional>

#include "decode/TimPicture.h"

namespace image {

struct TPictureSize {
  unsigned Width = 0, Height = 0;
};

// The largest size within size x size that keeps the picture's aspect, never
// larger than the picture itself; each side at least one pixel.
TPictureSize FitWithin(TPictureSize picture, unsigned size);

// The picture reduced to FitWithin(size): each output pixel is the mean of
// the source pixels whose centres fall inside it (a box filter), so a
// picture made of whole blocks shrinks to exactly one pixel per block.
decode::TRgbaImage ShrinkToFit(const decode::TRgbaImage& image, unsigned size);

// The same from rows as they come, so the whole picture is never held:
// `readRow(y, out)` writes source row y (picture.Width x 4 bytes) into
// `out`; each row is asked for once, top to bottom.
using TRowReader = std::function<void(unsigned y, std::uint8_t* out)>;
decode::TRgbaImage ShrinkRowsToFit(TPictureSize picture, unsigned size, const TRowReader& readRow);

}  // namespace image
