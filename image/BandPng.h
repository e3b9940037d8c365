// The frame buffer's picture as PNG, compressed in bands on the cores:
// libspng writes one stream only, so the file's chunks are written here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace image {

// An opaque picture of `height` rows of `width` R, G, B pixels, one row
// after another: the frame buffer's picture, up to 8,192 x 512 pixels,
// made once for a whole disc after a scan. Its rows are compressed in
// bands of a fixed number of rows on `threads` threads (0: every usable
// core), at zlib level 1 with the Up filter (the least time, and the
// smallest files, on frame buffers of textures and checker:
// bench/README.md); the file is the same whatever the threads. Throws
// rtl::EToolError when zlib refuses.
std::vector<std::uint8_t> EncodeRgbPng(unsigned width, unsigned height, const std::uint8_t* rgb, unsigned threads = 0);

// Writes the picture's rows for one thread's bands, on that thread, each
// band's rows in order: the picture need not exist whole, each row made as
// it is compressed.
class TRowWriter {
public:
  virtual ~TRowWriter() = default;
  // Row y, width x 3 bytes of R, G, B, into `out`.
  virtual void WriteRow(unsigned y, std::uint8_t* out) = 0;
};

// Makes the writer of one thread; called once a thread, on the calling
// thread, before any band starts.
using TRowWriters = std::function<std::unique_ptr<TRowWriter>()>;

// As above, the rows made by `writers`: each band also writes the row above
// its first, which the Up filter subtracts.
std::vector<std::uint8_t> EncodeRgbPng(unsigned width, unsigned height, const TRowWriters& writers,
                                       unsigned threads = 0);

}  // namespace image
