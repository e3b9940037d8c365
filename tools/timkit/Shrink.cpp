#include "tools/timkit/Shrink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// t / count for the totals of a box (t < 256 x count), as a multiply and a
// shift: a division per channel and pixel was a good part of the time.
// Exact while count < 4096 (the error t / 2^32 stays below 1 / count);
// larger boxes divide.
class TBoxDivider {
public:
  explicit TBoxDivider(std::uint32_t count)
      : Count(count), Reciprocal(count < 4096 ? (std::uint64_t{1} << 32) / count + 1 : 0) {}
  std::uint32_t operator()(std::uint32_t t) const {
    return Reciprocal ? static_cast<std::uint32_t>((t * Reciprocal) >> 32) : t / Count;
  }

private:
  std::uint32_t Count;
  std::uint64_t Reciprocal;
};

}  // namespace

decode::TRgbaImage ShrinkRowsToFit(TPictureSize picture, unsigned size, const TRowReader& readRow) {
  const TPictureSize fit = FitWithin(picture, size);
  decode::TRgbaImage out;
  out.Width = fit.Width;
  out.Height = fit.Height;
  out.Pixels.resize(std::size_t{fit.Width} * fit.Height * 4);
  if (fit.Width == picture.Width && fit.Height == picture.Height) {
    for (unsigned y = 0; y < fit.Height; ++y) readRow(y, out.Pixels.data() + std::size_t{y} * fit.Width * 4);
    return out;
  }

  const std::vector<unsigned> columns = BoxEdges(picture.Width, fit.Width);
  const std::vector<unsigned> rows = BoxEdges(picture.Height, fit.Height);
  // Boxes are floor(from / to) or one more source rows high: a divider for
  // each output column and either height.
  const unsigned lowRows = picture.Height / fit.Height;
  std::vector<TBoxDivider> dividers[2];
  for (unsigned extra = 0; extra < 2; ++extra)
    for (unsigned x = 0; x < fit.Width; ++x) dividers[extra].emplace_back((lowRows + extra) * (columns[x + 1] - columns[x]));
  // One output row at a time: sum its source rows column by column, then
  // fold each box of columns into a pixel.
  const std::size_t stride = std::size_t{picture.Width} * 4;
  std::vector<std::uint8_t> row(stride);
  std::vector<std::uint32_t> sums(stride);
  for (unsigned y = 0; y < fit.Height; ++y) {
    readRow(rows[y], row.data());
    SetRow(row.data(), sums.data(), stride);
    for (unsigned sy = rows[y] + 1; sy < rows[y + 1]; ++sy) {
      readRow(sy, row.data());
      AddRow(row.data(), sums.data(), stride);
    }
    const unsigned boxRows = rows[y + 1] - rows[y];
    std::uint8_t* dst = out.Pixels.data() + std::size_t{y} * fit.Width * 4;
    for (unsigned x = 0; x < fit.Width; ++x) {
      const unsigned count = boxRows * (columns[x + 1] - columns[x]);
      const TBoxDivider& divide = dividers[boxRows - lowRows][x];
      std::uint32_t total[4] = {count / 2, count / 2, count / 2, count / 2};
      for (const std::uint32_t* sum = &sums[std::size_t{columns[x]} * 4]; sum != &sums[std::size_t{columns[x + 1]} * 4]; sum += 4)
        for (unsigned c = 0; c < 4; ++c) total[c] += sum[c];
      for (unsigned c = 0; c < 4; ++c) dst[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>(divide(total[c]));
    }
  }
  return out;
}

decode::TRgbaImage ShrinkToFit(const decode::TRgbaImage& image, unsigned size) {
  const std::size_t stride = std::size_t{image.Width} * 4;
  return ShrinkRowsToFit({image.Width, image.Height}, size, [&](unsigned y, std::uint8_t* out) {
    std::memcpy(out, image.Pixels.data() + y * stride, stride);
  });
}

}  // namespace timkit
