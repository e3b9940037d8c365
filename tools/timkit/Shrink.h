// Reducing a picture to fit a square, for thumbnails.
#pragma once

#include "decode/TimPicture.h"

namespace timkit {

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

}  // namespace timkit
