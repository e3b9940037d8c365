// The test cards decode, through the real reader and bitmap builder, to
// exactly the colours CardPixel promises, and show what a card is for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "decode/Bitmap.h"
#include "decode/TimFile.h"
#include "tools/timgen/TimGen.h"

namespace {

using timgen::CardPixel;
using timgen::TCardOptions;
using timgen::TRgb;

const TRgb WhiteRgb{255, 255, 255}, BlackRgb{0, 0, 0};

// One card written to a file, read back and turned into a bitmap.
struct TDecodedCard {
  std::unique_ptr<decode::TImageState> State{new decode::TImageState{}};
  decode::TDib Dib;

  explicit TDecodedCard(const TCardOptions& options) {
    auto path = std::filesystem::temp_directory_path() / ("timgen_test_" + std::to_string(getpid()) + ".tim");
    timgen::WriteBytes(path.string(), timgen::EncodeTim(timgen::MakeTestCard(options)));
    auto result = decode::ReadTimFile(path.string(), *State);
    std::filesystem::remove(path);
    EXPECT_EQ(result, decode::TReadResult::Loaded);
    Dib = decode::BuildBitmap(*State);
  }
  const std::uint8_t* Row(int y) const { return Dib.Pixels.get() + (Dib.Height - 1 - y) * Dib.RowBytes; }
  int Index(int x, int y) const { return Row(y)[x]; }  // 4- and 8-bit bitmaps
  TRgb Pixel(int x, int y) const {
    const std::uint8_t* bgr = Dib.BitCount == 8 ? Dib.Header.get() + decode::InfoHeaderSize + 4 * Index(x, y)
                                                : Row(y) + 3 * x;
    return {bgr[2], bgr[1], bgr[0]};
  }
};

std::string Describe(const TCardOptions& o) {
  return "mode" + std::to_string(o.Mode) + "_" + std::to_string(o.Width) + "x" + std::to_string(o.Height) + "_clut" +
         std::to_string(o.ClutColours) + "x" + std::to_string(o.ClutRows);
}

}  // namespace

// Cases print as their names, so that test names are the same on every run.
namespace timgen {
void PrintTo(const TCardOptions& o, std::ostream* os) { *os << Describe(o); }
void PrintTo(const TSample& s, std::ostream* os) { *os << s.FileName; }
}  // namespace timgen

namespace {

TCardOptions Card(int mode, int width, int height, int clutColours = 0, int clutRows = 1) {
  TCardOptions o;
  o.Mode = mode;
  o.Width = width;
  o.Height = height;
  o.ClutColours = clutColours;
  o.ClutRows = clutRows;
  return o;
}

class CardTest : public ::testing::TestWithParam<TCardOptions> {};

TEST_P(CardTest, DecodesToTheColoursCardPixelGives) {
  const TCardOptions& o = GetParam();
  TDecodedCard card(o);
  ASSERT_EQ(card.State->PixelMode, o.Mode);
  ASSERT_EQ(card.State->PicWidth, o.Width);
  ASSERT_EQ(card.State->PicHeight, o.Height);
  EXPECT_EQ(card.State->PX, o.PX);
  EXPECT_EQ(card.State->PY, o.PY);
  if (o.ClutColours != 0) {
    EXPECT_EQ(card.State->CW, o.ClutColours);
    EXPECT_EQ(card.State->CH, o.ClutRows);
    EXPECT_EQ(card.State->CY, o.CY);
  }
  int wrong = 0;
  for (int y = 0; y < o.Height; ++y)
    for (int x = 0; x < o.Width; ++x)
      if (card.Pixel(x, y) != CardPixel(o, x, y) && ++wrong <= 5)
        ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
  EXPECT_EQ(wrong, 0);
}

TEST_P(CardTest, BorderIsACheckerboardOfWhiteAndBlack) {
  const TCardOptions& o = GetParam();
  auto check = [&](int x, int y, int nx, int ny) {
    TRgb c = CardPixel(o, x, y);
    EXPECT_TRUE(c == WhiteRgb || c == BlackRgb) << x << ", " << y;
    EXPECT_NE(c, CardPixel(o, nx, ny)) << x << ", " << y;
  };
  for (int x = 0; x + 1 < o.Width; ++x) {
    check(x, 0, x + 1, 0);
    check(x, o.Height - 1, x + 1, o.Height - 1);
  }
  for (int y = 0; y + 1 < o.Height; ++y) {
    check(0, y, 0, y + 1);
    check(o.Width - 1, y, o.Width - 1, y + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardTest,
    ::testing::Values(
        // 4-bit: one palette, several palettes (only the first is shown), tiny
        Card(0, 64, 52), Card(0, 64, 52, 16, 4), Card(0, 36, 60, 256, 1), Card(0, 4, 3),
        // 8-bit: a second palette row is skipped by the reader; 16 rows of 16
        Card(1, 96, 64), Card(1, 34, 50, 256, 2), Card(1, 34, 50, 16, 16), Card(1, 2, 1),
        // 15-bit, also with a CLUT block in front of the pixels
        Card(2, 96, 64), Card(2, 35, 53, 16, 1), Card(2, 1, 1),
        // 24-bit: odd widths end their rows in a pad byte
        Card(3, 101, 75), Card(3, 34, 50), Card(3, 35, 51), Card(3, 3, 2),
        // As large as the console shows: read whole, down to the last row
        Card(3, 640, 480), Card(3, 640, 512), Card(2, 1024, 512)),
    [](const ::testing::TestParamInfo<TCardOptions>& info) { return Describe(info.param); });

// The samples are the cards people look at: each must show all it is for.
class SampleCardTest : public ::testing::TestWithParam<timgen::TSample> {};

TEST_P(SampleCardTest, ShowsEveryLevelAndEveryPaletteEntry) {
  const TCardOptions& o = GetParam().Options;
  TDecodedCard card(o);
  std::set<std::tuple<int, int, int>> colours;
  std::set<int> indices;
  for (int y = 1; y + 1 < o.Height; ++y)
    for (int x = 1; x + 1 < o.Width; ++x) {
      TRgb c = card.Pixel(x, y);
      colours.insert({c.R, c.G, c.B});
      if (o.Mode <= 1) indices.insert(card.Index(x, y));
    }
  const int levels = o.Mode == 0 ? 8 : 32;
  for (int i = 0; i < levels; ++i) {
    int v = o.Mode == 0 ? (i * 31 + 3) / 7 : i;
    int e = decode::Scale5(static_cast<unsigned>(v));
    EXPECT_TRUE(colours.count({e, e, e})) << "grey " << v;
    if (o.Mode == 0) continue;
    EXPECT_TRUE(colours.count({e, 0, 0})) << "red " << v;
    EXPECT_TRUE(colours.count({0, e, 0})) << "green " << v;
    EXPECT_TRUE(colours.count({0, 0, e})) << "blue " << v;
  }
  for (TRgb bar : {TRgb{255, 255, 0}, TRgb{0, 255, 255}, TRgb{255, 0, 255}})
    EXPECT_TRUE(colours.count({bar.R, bar.G, bar.B}));
  if (o.Mode <= 1) {
    EXPECT_EQ(indices.size(), o.Mode == 0 ? 16u : 256u);
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleCardTest, ::testing::ValuesIn(timgen::Samples()),
                         [](const ::testing::TestParamInfo<timgen::TSample>& info) {
                           return Describe(info.param.Options);
                         });

TEST(CardSize, EveryTwentyFourBitWidthSurvivesThePictureWidthRule) {
  for (int width = 1; width <= 200; ++width) {
    timgen::TTimImage card = timgen::MakeTestCard(Card(3, width, 1));
    EXPECT_EQ(decode::PictureWidth(3, card.PW), width) << "PW " << card.PW;
    EXPECT_EQ(card.Pixels.size(), card.PW * 2u);
  }
}

TEST(CardSize, FifteenBitCardCarriesBit15SoDecodersMustMaskIt) {
  timgen::TTimImage card = timgen::MakeTestCard(Card(2, 40, 40));
  bool seen = false;
  for (std::size_t i = 1; i < card.Pixels.size(); i += 2) seen = seen || (card.Pixels[i] & 0x80);
  EXPECT_TRUE(seen);
}

class BadCardTest : public ::testing::TestWithParam<TCardOptions> {};

TEST_P(BadCardTest, IsRefused) { EXPECT_THROW(timgen::MakeTestCard(GetParam()), std::invalid_argument); }

INSTANTIATE_TEST_SUITE_P(
    Options, BadCardTest,
    ::testing::Values(Card(4, 64, 48), Card(-1, 64, 48),
                      // widths the pixel block cannot hold
                      Card(0, 30, 48), Card(1, 33, 48), Card(3, 43691, 1), Card(2, 0, 48), Card(2, 8, 0),
                      Card(2, 8, 70000), Card(2, 65535, 65535),
                      // palettes smaller than the mode shows
                      Card(0, 64, 48, 8, 1), Card(1, 64, 48, 16, 1), Card(1, 64, 48, 256, 0),
                      Card(2, 64, 48, 70000, 1), Card(2, 64, 48, 1024, 1024)),
    [](const ::testing::TestParamInfo<TCardOptions>& info) {
      std::string name = Describe(info.param);
      for (char& c : name)
        if (c == '-') c = 'm';
      return name;
    });

}  // namespace
