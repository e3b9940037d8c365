#include "image/Shrink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace image {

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

#if defined(__SSE2__)
// Four column sums (one pixel's channels) as 32-bit lanes.
__m128i LoadSums(const std::uint16_t* sums) {
  return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums)), _mm_setzero_si128());
}
__m128i LoadSums(const std::uint32_t* sums) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums)); }
#endif

// Separate from their caller and with no aliasing, so the compiler can
// widen and add many bytes at a time.
template <class TSum>
void AddRow(const std::uint8_t* __restrict row, TSum* __restrict sums, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) sums[i] = static_cast<TSum>(sums[i] + row[i]);
}
template <class TSum>
void SetRow(const std::uint8_t* __restrict row, TSum* __restrict sums, std::size_t count) {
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
  // The multiplier when it fits 32 bits (every box of 2 to 4,095 pixels),
  // else 0.
  std::uint32_t Reciprocal32() const { return Reciprocal <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(Reciprocal) : 0; }

private:
  std::uint32_t Count;
  std::uint64_t Reciprocal;
};

// The reduction with column sums of type TSum: 16 bits hold a box up to
// 257 rows high (257 x 255 < 65,536) and take half the memory traffic.
template <class TSum>
void ShrinkRows(TPictureSize picture, TPictureSize fit, const TRowReader& readRow, decode::TRgbaImage& out) {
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
  std::vector<TSum> sums(stride);
  for (unsigned y = 0; y < fit.Height; ++y) {
    readRow(rows[y], row.data());
    SetRow(row.data(), sums.data(), stride);
    for (unsigned sy = rows[y] + 1; sy < rows[y + 1]; ++sy) {
      readRow(sy, row.data());
      AddRow(row.data(), sums.data(), stride);
    }
    const unsigned boxRows = rows[y + 1] - rows[y];
    std::uint8_t* dst = out.Pixels.data() + std::size_t{y} * fit.Width * 4;
    const TBoxDivider* divide = dividers[boxRows - lowRows].data();
    const TSum* sum = sums.data();
    for (unsigned x = 0; x < fit.Width; ++x) {
      const unsigned count = boxRows * (columns[x + 1] - columns[x]);
      const TSum* end = sums.data() + std::size_t{columns[x + 1]} * 4;
#if defined(__SSE2__)
      // The four channels of a pixel in one register: a scalar add and
      // divide for each was most of a thumbnail's reduction.
      __m128i total = _mm_set1_epi32(static_cast<int>(count / 2));
      for (; sum != end; sum += 4) total = _mm_add_epi32(total, LoadSums(sum));
      if (const std::uint32_t reciprocal = divide[x].Reciprocal32()) {
        const __m128i r = _mm_set1_epi32(static_cast<int>(reciprocal));
        const __m128i even = _mm_srli_epi64(_mm_mul_epu32(total, r), 32);  // channels 0 and 2
        const __m128i odd = _mm_and_si128(_mm_mul_epu32(_mm_srli_epi64(total, 32), r), _mm_set_epi32(-1, 0, -1, 0));
        __m128i means = _mm_or_si128(even, odd);
        means = _mm_packus_epi16(_mm_packs_epi32(means, means), means);
        const int pixel = _mm_cvtsi128_si32(means);
        std::memcpy(dst + std::size_t{x} * 4, &pixel, 4);
        continue;
      }
      std::uint32_t totals[4];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(totals), total);
#else
      std::uint32_t totals[4] = {count / 2, count / 2, count / 2, count / 2};
      for (; sum != end; sum += 4)
        for (unsigned c = 0; c < 4; ++c) totals[c] += sum[c];
#endif
      for (unsigned c = 0; c < 4; ++c) dst[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>(divide[x](totals[c]));
    }
  }
}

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
  // The highest box is ceil(Height / fit.Height) rows.
  if ((picture.Height + fit.Height - 1) / fit.Height * 255u <= 0xFFFF)
    ShrinkRows<std::uint16_t>(picture, fit, readRow, out);
  else
    ShrinkRows<std::uint32_t>(picture, fit, readRow, out);
  return out;
}

decode::TRgbaImage ShrinkToFit(const decode::TRgbaImage& image, unsigned size) {
  const std::size_t stride = std::size_t{image.Width} * 4;
  return ShrinkRowsToFit({image.Width, image.Height}, size, [&](unsigned y, std::uint8_t* out) {
    std::memcpy(out, image.Pixels.data() + y * stride, stride);
  });
}

}  // namespace image
