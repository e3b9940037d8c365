// timkit thumbnail: a small PNG of a TIM file's picture, for file managers.
#pragma once

#include <string>

#include "decode/TimPicture.h"

namespace timkit {

// Largest thumbnail side accepted: the freedesktop sizes go to 1024.
constexpr unsigned MaxThumbnailSize = 4096;

// The picture of a TIM file reduced to fit size x size, through palette 0
// and opaque. Returns an empty message, or why there is no thumbnail.
std::string MakeThumbnail(decode::TByteView file, unsigned size, decode::TRgbaImage& thumbnail);

}  // namespace timkit
