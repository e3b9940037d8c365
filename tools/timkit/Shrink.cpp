#include "tools/timkit/Shrink.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace timkit {

TPictureSize FitWithin(TPictureSize picture, unsigned size) {
  const unsigned longest = std::max(picture.Width, picture.Height);
  if (longest <= size || longest == 0) return picture;
  auto scaled = [&](unsigned side) {
    const std::uint64_t rounded = (std::uint64_t{side} * size + longest / 2) / longest;
    return static_cast<unsigned>(std::max<std::uint64_t>(rounded, 1));
  };
  return {scaled(picture.Width), scaled(picture.Height)};
}

namespace {

// Source columns (or rows) [First[i], First[i + 1]) make output column i.
std::vector<unsigned> BoxEdges(unsigned from, unsigned to) {
  std::vector<unsigned> edges(to + 1);
  for (unsigned i = 0; i <= to; ++i)
    edges[i] = static_cast<unsigned>(std::uint64_t{i} * from / to);
  return edges;
}

// Separate from their caller and with no aliasing, so the compiler can
// widen and add many bytes at a time.
void AddRow(const std::uint8_t* __restrict row, std::uint32_t* __restrict sums, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) sums[i] += row[i];
}
void SetRow(const std::uint8_t* __restrict row, std::uint32_t* __restrict sums, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) sums[i] = row[i];
}

}  // namespace

decode::TRgbaImage ShrinkToFit(const decode::TRgbaImage& image, unsigned size) {
  const TPictureSize fit = FitWithin({image.Width, image.Height}, size);
  if (fit.Width == image.Width && fit.Height == image.Height) return image;

  const std::vector<unsigned> columns = BoxEdges(image.Width, fit.Width);
  const std::vector<unsigned> rows = BoxEdges(image.Height, fit.Height);
  decode::TRgbaImage out;
  out.Width = fit.Width;
  out.Height = fit.Height;
  out.Pixels.resize(std::size_t{fit.Width} * fit.Height * 4);

  // One output row at a time: sum its source rows column by column, then
  // fold each box of columns into a pixel.
  std::vector<std::uint32_t> sums(std::size_t{image.Width} * 4);
  const std::size_t stride = std::size_t{image.Width} * 4;
  for (unsigned y = 0; y < fit.Height; ++y) {
    SetRow(image.Pixels.data() + rows[y] * stride, sums.data(), stride);
    for (unsigned sy = rows[y] + 1; sy < rows[y + 1]; ++sy) AddRow(image.Pixels.data() + sy * stride, sums.data(), stride);
    const unsigned boxRows = rows[y + 1] - rows[y];
    std::uint8_t* dst = out.Pixels.data() + std::size_t{y} * fit.Width * 4;
    for (unsigned x = 0; x < fit.Width; ++x) {
      const unsigned count = boxRows * (columns[x + 1] - columns[x]);
      std::uint32_t total[4] = {count / 2, count / 2, count / 2, count / 2};
      for (const std::uint32_t* sum = &sums[std::size_t{columns[x]} * 4]; sum != &sums[std::size_t{columns[x + 1]} * 4]; sum += 4)
        for (unsigned c = 0; c < 4; ++c) total[c] += sum[c];
      for (unsigned c = 0; c < 4; ++c) dst[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>(total[c] / count);
    }
  }
  return out;
}

}  // namespace timkit
