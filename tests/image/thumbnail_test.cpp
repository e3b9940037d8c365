// What a thumbnail is made of: the picture through palette 0, opaque, fitted
// into the size; and the files that get none.
#include "image/Thumbnail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "rtl/ToolFiles.h"
#include "tools/timgen/TimGen.h"

namespace {

// Writes the picture out as a TIM file and makes the thumbnail from those bytes, so each test goes
// through the file reader too. `bytes` must outlive the call, which gets only its pointer and
// size.
decode::TRgbaImage Make(const timgen::TTimImage& image, unsigned size) {
  const std::vector<std::uint8_t> bytes = timgen::EncodeTim(image);
  return image::MakeThumbnail({bytes.data(), bytes.size()}, size);
}

// An 8-bit picture of 4 x 2 pixels with two palettes: row 0 red shades,
// row 1 green. Entry 0 of row 0 is colour 0x0000, transparent under the
// console's rule.
timgen::TTimImage TwoPalettes() {
  timgen::TTimImage image;
  // Mode 1 is 8 bits a pixel; the 8 says that a palette block comes before the pixels.
  image.Flags = 1 | 8;
  image.CW = 4;
  image.CH = 2;
  // Red sits in the low 5 bits and green in the next 5: 0x0008 is red 8, 0x0100 is green 8.
  image.Clut = {0x0000, 0x0008, 0x0010, 0x001f, 0x0000, 0x0100, 0x0200, 0x03e0};
  // The width counts 16-bit units, so 2 units hold 4 one-byte pixels.
  image.PW = 2;
  image.PH = 2;
  image.Pixels = {0, 1, 2, 3, 3, 2, 1, 0};
  return image;
}

TEST(ThumbnailTest, UsesPaletteZeroAndIsOpaque) {
  const decode::TRgbaImage thumb = Make(TwoPalettes(), 128);
  ASSERT_EQ(thumb.Width, 4u);
  ASSERT_EQ(thumb.Height, 2u);
  // The values fit v << 3 | v >> 2: 8 gives 64 + 2 = 66, 16 gives 128 + 4 = 132.
  const int red[] = {0, 66, 132, 255};  // 5-bit 0, 8, 16, 31 shown in 8 bits
  const int index[] = {0, 1, 2, 3, 3, 2, 1, 0};
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* p = &thumb.Pixels[i * 4];
    EXPECT_EQ(p[0], red[index[i]]) << "pixel " << i;
    EXPECT_EQ(p[1], 0) << "pixel " << i << " took a colour of palette 1";
    // Pixels 0 and 7 use entry 0, colour 0x0000, and must still come out as solid black.
    EXPECT_EQ(p[3], 255) << "pixel " << i << " is not opaque";
  }
}

TEST(ThumbnailTest, LargePictureFitsTheSize) {
  timgen::TCardOptions card;
  card.Mode = 2;
  card.Width = 640;
  card.Height = 512;
  const decode::TRgbaImage thumb = Make(timgen::MakeTestCard(card), 256);
  EXPECT_EQ(thumb.Width, 256u);
  // 512 * 256 / 640 = 204.8, rounded to 205.
  EXPECT_EQ(thumb.Height, 205u);
  EXPECT_EQ(thumb.Pixels.size(), 256u * 205 * 4);
}

struct TRefusedCase {
  const char* Name;
  std::vector<std::uint8_t> Bytes;
  // The start of the expected error text; what follows it is not compared.
  std::string Message;
};
std::ostream& operator<<(std::ostream& os, const TRefusedCase& c) { return os << c.Name; }

// A TIM file with the given size in its header and no pixel data set.
std::vector<std::uint8_t> Header(std::uint32_t flags, std::uint16_t pw, std::uint16_t ph) {
  timgen::TTimImage image;
  image.Flags = flags;
  image.PW = pw;
  image.PH = ph;
  std::vector<std::uint8_t> bytes = timgen::EncodeTim(image);
  return bytes;
}

class ThumbnailRefusedTest : public ::testing::TestWithParam<TRefusedCase> {};

TEST_P(ThumbnailRefusedTest, GivesAReasonAndNoPicture) {
  const TRefusedCase& c = GetParam();
  try {
    image::MakeThumbnail({c.Bytes.data(), c.Bytes.size()}, 128);
    // Reached only when MakeThumbnail returns instead of throwing.
    ADD_FAILURE() << "a thumbnail was made";
  } catch (const rtl::EToolError& e) {
    // A message shorter than the expected start is compared whole, and so fails.
    EXPECT_EQ(std::string(e.what()).substr(0, c.Message.size()), c.Message);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ThumbnailRefusedTest,
                         ::testing::ValuesIn(std::vector<TRefusedCase>{
                             {"Empty", {}, "not a TIM file"},
                             {"Text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, "not a TIM file"},
                             // Claims 65,535 x 65,535 15-bit pixels and holds none: refused unread
                             {"HostileHeader", Header(2, 0xffff, 0xffff), "picture too large"},
                             {"NoPixels", Header(2, 0, 0), "picture is empty"},
                         }),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
