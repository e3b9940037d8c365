// Reducing pictures for thumbnails: the size a picture fits into, and the
// pixels a box filter gives.
#include "image/Shrink.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <random>

namespace {

using image::FitWithin;
using image::ShrinkToFit;
using image::TPictureSize;

struct TFitCase {
  const char* Name;
  TPictureSize Picture;
  unsigned Size;
  TPictureSize Expected;
};
std::ostream& operator<<(std::ostream& os, const TFitCase& c) { return os << c.Name; }

class FitWithinTest : public ::testing::TestWithParam<TFitCase> {};

TEST_P(FitWithinTest, KeepsAspectAndNeverEnlarges) {
  const TFitCase& c = GetParam();
  const TPictureSize fit = FitWithin(c.Picture, c.Size);
  EXPECT_EQ(fit.Width, c.Expected.Width);
  EXPECT_EQ(fit.Height, c.Expected.Height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FitWithinTest,
                         ::testing::ValuesIn(std::vector<TFitCase>{
                             // Reduced, the longer side to the size, the other rounded
                             {"Wide640x512", {640, 512}, 256, {256, 205}},
                             {"Tall512x640", {512, 640}, 256, {205, 256}},
                             {"Square", {1024, 1024}, 128, {128, 128}},
                             {"HalfExactly", {512, 256}, 128, {128, 64}},
                             // A thin strip keeps at least one pixel across
                             {"Strip", {4096, 2}, 256, {256, 1}},
                             // Smaller or equal: left as it is
                             {"Smaller", {96, 64}, 256, {96, 64}},
                             {"Equal", {256, 100}, 256, {256, 100}},
                             {"Empty", {0, 0}, 256, {0, 0}},
                         }),
                         [](const auto& info) { return std::string(info.param.Name); });

decode::TRgbaImage Blank(unsigned width, unsigned height) {
  decode::TRgbaImage image;
  image.Width = width;
  image.Height = height;
  image.Pixels.assign(std::size_t{width} * height * 4, 0);
  return image;
}

std::uint8_t* At(decode::TRgbaImage& image, unsigned x, unsigned y) {
  return image.Pixels.data() + (std::size_t{y} * image.Width + x) * 4;
}

// Shrinks `image` to fit `size` into `small`, which must take the size
// FitWithin gives.
void ShrinkFitting(const decode::TRgbaImage& image, unsigned size, decode::TRgbaImage& small) {
  small = ShrinkToFit(image, size);
  const TPictureSize fit = FitWithin({image.Width, image.Height}, size);
  ASSERT_EQ(small.Width, fit.Width);
  ASSERT_EQ(small.Height, fit.Height);
}

// A picture of 8 x 4 blocks, each 5 x 5 pixels of one random colour, shrinks
// to 8 x 4 pixels of exactly those colours: nothing of a neighbour bleeds in.
TEST(ShrinkToFitTest, WholeBlocksBecomeTheirOwnColours) {
  std::mt19937 random(7);
  const unsigned block = 5, cols = 8, rows = 4;
  std::vector<std::uint32_t> colours(cols * rows);
  for (auto& c : colours) c = random();
  decode::TRgbaImage image = Blank(cols * block, rows * block);
  for (unsigned y = 0; y < image.Height; ++y)
    for (unsigned x = 0; x < image.Width; ++x) {
      const std::uint32_t c = colours[(y / block) * cols + x / block];
      for (unsigned i = 0; i < 4; ++i) At(image, x, y)[i] = static_cast<std::uint8_t>(c >> (8 * i));
    }
  decode::TRgbaImage small = ShrinkToFit(image, cols);
  ASSERT_EQ(small.Width, cols);
  ASSERT_EQ(small.Height, rows);
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < cols; ++x)
      for (unsigned i = 0; i < 4; ++i)
        ASSERT_EQ(At(small, x, y)[i], static_cast<std::uint8_t>(colours[y * cols + x] >> (8 * i)))
            << "block " << x << "," << y << " channel " << i;
}

// Uneven ratios: boxes of different widths still cover the whole picture, so
// one colour stays that colour to the last row and column.
TEST(ShrinkToFitTest, UnevenBoxesLoseNoEdge) {
  for (auto [w, h, size] : {std::array<unsigned, 3>{97, 31, 10}, {640, 512, 256}, {1023, 3, 7}}) {
    decode::TRgbaImage image = Blank(w, h);
    for (std::size_t i = 0; i < image.Pixels.size(); i += 4) {
      image.Pixels[i] = 200;
      image.Pixels[i + 1] = 17;
      image.Pixels[i + 2] = 255;
      image.Pixels[i + 3] = 255;
    }
    // The last column and row a different colour: they must show in the last
    // output column and row, and only there.
    for (unsigned y = 0; y < h; ++y) At(image, w - 1, y)[1] = 255;
    decode::TRgbaImage small;
    ASSERT_NO_FATAL_FAILURE(ShrinkFitting(image, size, small));
    for (unsigned y = 0; y < small.Height; ++y)
      for (unsigned x = 0; x < small.Width; ++x) {
        const std::uint8_t* p = At(small, x, y);
        ASSERT_EQ(p[0], 200);
        ASSERT_EQ(p[2], 255);
        ASSERT_EQ(p[3], 255);
        if (x + 1 < small.Width) ASSERT_EQ(p[1], 17) << w << "x" << h << " at " << x << "," << y;
        else ASSERT_GT(p[1], 17) << w << "x" << h << " at " << x << "," << y;
      }
  }
}

// Against the box filter written plainly: every output pixel the rounded
// mean of its box. Random pixels; boxes from 2 source pixels to more than
// 4,096, where the shrinker stops multiplying by a reciprocal and divides,
// and from 1 row high to 350, past what its 16-bit column sums hold.
TEST(ShrinkToFitTest, EveryPixelIsTheRoundedMeanOfItsBox) {
  std::mt19937 random(3);
  for (auto [w, h, size] : {std::array<unsigned, 3>{640, 512, 256}, {97, 31, 10}, {4095, 1, 1}, {4096, 2, 1},
                            {64, 64, 1}, {255, 255, 254}, {300, 7, 299}, {3, 700, 2}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " to " + std::to_string(size));
    decode::TRgbaImage image = Blank(w, h);
    // Mostly near-white, so box totals reach their largest.
    for (std::uint8_t& byte : image.Pixels) byte = static_cast<std::uint8_t>(random() % 4 == 0 ? random() : 255 - random() % 3);
    decode::TRgbaImage small;
    ASSERT_NO_FATAL_FAILURE(ShrinkFitting(image, size, small));
    for (unsigned y = 0; y < small.Height; ++y)
      for (unsigned x = 0; x < small.Width; ++x) {
        const unsigned x0 = x * w / small.Width, x1 = (x + 1) * w / small.Width;
        const unsigned y0 = y * h / small.Height, y1 = (y + 1) * h / small.Height;
        const unsigned count = (x1 - x0) * (y1 - y0);
        for (unsigned c = 0; c < 4; ++c) {
          unsigned total = 0;
          for (unsigned sy = y0; sy < y1; ++sy)
            for (unsigned sx = x0; sx < x1; ++sx) total += At(image, sx, sy)[c];
          ASSERT_EQ(At(small, x, y)[c], (total + count / 2) / count)
              << "pixel " << x << "," << y << " channel " << c;
        }
      }
  }
}

TEST(ShrinkToFitTest, SmallerPictureIsLeftAsItIs) {
  decode::TRgbaImage image = Blank(3, 2);
  for (std::size_t i = 0; i < image.Pixels.size(); ++i) image.Pixels[i] = static_cast<std::uint8_t>(i * 11);
  decode::TRgbaImage same = ShrinkToFit(image, 256);
  EXPECT_EQ(same.Width, 3u);
  EXPECT_EQ(same.Height, 2u);
  EXPECT_EQ(same.Pixels, image.Pixels);
}

}  // namespace
