// The frame buffer's picture as PNG, compressed in bands on every core:
// libspng writes one stream only, so the file's chunks are written here.
#pragma once

#include <cstdint>
#include <vector>

namespace image {

// An opaque picture of `height` rows of `width` R, G, B pixels, one row
// after another: the frame buffer's picture, up to 8,192 x 512 pixels,
// made once for a whole disc beside a scan that keeps one core busy. Its
// rows are compressed in bands, one a core, at zlib level 1 with the Up
// filter (the least time, and the smallest files, on frame buffers of
// textures and checker: bench/README.md). Throws rtl::EToolError when zlib
// refuses.
std::vector<std::uint8_t> EncodeRgbPng(unsigned width, unsigned height, const std::uint8_t* rgb);

}  // namespace image
