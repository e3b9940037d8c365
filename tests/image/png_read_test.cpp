// Reading PNG files back: what editors write comes back pixel for pixel,
// a palette PNG with its indices and palette as they stand, and files no
// picture could be are refused in plain words before memory is taken.
#include <gtest/gtest.h>

#include "image/Png.h"
#include "rtl/ToolFiles.h"
#include "tests/support/PngFiles.h"
#include "tests/support/TestSupport.h"

namespace {

using pngfiles::MakePng;
using pngfiles::THeader;

std::string ReasonOf(const std::vector<std::uint8_t>& bytes) {
  try {
    image::DecodePng(bytes.data(), bytes.size());
  } catch (const rtl::EToolError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(PngRead, RgbaComesBackAsWritten) {
  decode::TRgbaImage image;
  image.Width = 5;
  image.Height = 3;
  for (unsigned i = 0; i < 15 * 4; ++i) image.Pixels.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  const std::vector<std::uint8_t> png = image::EncodePng(image, image::TPngContent::DirectColour);
  const image::TPngPicture read = image::DecodePng(png.data(), png.size());
  EXPECT_FALSE(read.Indexed);
  EXPECT_EQ(read.Rgba.Width, 5u);
  EXPECT_EQ(read.Rgba.Height, 3u);
  EXPECT_EQ(read.Rgba.Pixels, image.Pixels);
}

// Unused entries, a repeated colour and a transparent one in the middle
// stay where they are: their order is the game's.
TEST(PngRead, PaletteAndIndicesAsTheyStand) {
  for (unsigned depth : {4u, 8u}) {
    SCOPED_TRACE(depth);
    image::TIndexedImage indexed;
    indexed.Width = 7;
    indexed.Height = 2;
    indexed.BitDepth = depth;
    indexed.Palette = {0xFF0000FFu, 0x00000000u, 0xFF00FF00u, 0xFF00FF00u, 0x80123456u, 0xFFFFFFFFu};
    indexed.Indices = {0, 1, 2, 3, 4, 3, 2, 1, 0, 0, 4, 4, 1, 3};
    const std::vector<std::uint8_t> png = image::EncodeIndexedPng(indexed);
    const image::TPngPicture read = image::DecodePng(png.data(), png.size());
    ASSERT_TRUE(read.Indexed);
    EXPECT_EQ(read.Palette, indexed.Palette);
    EXPECT_EQ(read.Indices, indexed.Indices);
    std::vector<std::uint32_t> colours = testutil::RgbaLongs(read.Rgba.Pixels);
    for (std::size_t i = 0; i < colours.size(); ++i) EXPECT_EQ(colours[i], indexed.Palette[indexed.Indices[i]]);
  }
}

// Grey and 16-bit files, as some editors save them, come out as RGBA.
TEST(PngRead, GreyAndSixteenBitAsRgba) {
  THeader grey{3, 1, 8, 0};
  const image::TPngPicture g = [&] {
    const auto png = MakePng(grey, {0, 0, 128, 255});
    return image::DecodePng(png.data(), png.size());
  }();
  EXPECT_EQ(testutil::RgbaLongs(g.Rgba.Pixels), (std::vector<std::uint32_t>{0xFF000000u, 0xFF808080u, 0xFFFFFFFFu}));

  THeader deep{1, 1, 16, 6};
  const auto png = MakePng(deep, {0, 0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00, 0x80, 0x00});
  const image::TPngPicture d = image::DecodePng(png.data(), png.size());
  EXPECT_EQ(testutil::RgbaLongs(d.Rgba.Pixels), (std::vector<std::uint32_t>{0x80FFAB12u}));
}

struct TBadCase : testutil::TNamedCase {
  std::vector<std::uint8_t> Bytes;
  const char* Reason;
};

std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

std::vector<TBadCase> BadCases() {
  const std::vector<std::uint8_t> small = MakePng({4, 4, 8, 2}, std::vector<std::uint8_t>(4 * 13, 0));
  // Pixel data a thousand times smaller than what the header claims: no
  // memory is taken for a picture this size.
  const auto bomb = MakePng({40000, 40000, 8, 0}, std::vector<std::uint8_t>(40001 * 4, 0));
  std::vector<std::uint8_t> huge = pngfiles::Signature();
  pngfiles::PutChunk(huge, "IHDR", pngfiles::HeaderData({0x80000000u - 1, 1, 8, 6}));
  std::vector<std::uint8_t> text(20u << 20, 'x');
  text[0] = 'C', text[1] = 0;
  const auto big = MakePng({1, 1, 8, 2}, {0, 1, 2, 3}, {{"tEXt", text}});
  const auto pastPalette = MakePng({2, 1, 8, 3}, {0, 0, 5}, {{"PLTE", {1, 2, 3, 4, 5, 6}}});
  return {
      {{"not_png"}, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "not a PNG file"},
      {{"empty"}, {}, "not a PNG file"},
      {{"signature_only"}, Cut(small, 5), "PNG file is cut short"},
      {{"cut_in_header"}, Cut(small, 20), "PNG file is cut short"},
      {{"cut_in_data"}, Cut(small, small.size() - 20), "PNG file is cut short"},
      {{"no_end_chunk"}, Cut(small, small.size() - 12), "PNG file is cut short"},
      {{"two_to_the_31_wide"}, huge, "PNG picture too large: 2147483647 x 1 pixels, at most 8388608"},
      {{"bomb"}, bomb, "PNG picture too large: 40000 x 40000 pixels, at most 8388608"},
      {{"chunk_past_limit"}, big, "damaged PNG file: a chunk holds more than any picture needs"},
      {{"index_past_palette"}, pastPalette, "damaged PNG file: pixel (1, 0) has index 5, past the palette's 2 colours"},
  };
}

class PngReadBad : public testing::TestWithParam<TBadCase> {};

TEST_P(PngReadBad, RefusedInPlainWords) { EXPECT_EQ(ReasonOf(GetParam().Bytes), GetParam().Reason); }

INSTANTIATE_TEST_SUITE_P(Cases, PngReadBad, testing::ValuesIn(BadCases()), testutil::TCaseName());

}  // namespace
