#include "decode/Bitmap.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "decode/PixelRows.h"
#include "rtl/Endian.h"
#include "rtl/SysUtils.h"
#include "tests/decode/DecodeSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using rtl::LoadLong;
using rtl::LoadWord;

// A record as the reader would leave it after a file with these values.
std::unique_ptr<decode::TImageState> State(int mode, std::uint16_t pw, std::uint16_t ph, const Bytes& store = {}) {
  auto s = std::make_unique<decode::TImageState>();
  s->PixelMode = mode;
  s->PW = pw;
  s->PH = ph;
  s->PicWidth = decode::PictureWidth(mode, pw);
  s->PicHeight = ph;
  std::copy(store.begin(), store.end(), s->PixelStore);
  return s;
}

Bytes PixelArray(const decode::TDib& dib) { return Bytes(dib.Pixels.get(), dib.Pixels.get() + dib.PixelsSize); }

TEST(Scale5Test, ExpandsFiveBitsToEight) {
  const std::pair<unsigned, int> values[] = {{0, 0}, {1, 8}, {2, 16}, {15, 123}, {16, 132}, {30, 247}, {31, 255}};
  for (auto [v, expected] : values) EXPECT_EQ(decode::Scale5(v), expected) << v;
}

// --- Header block ---

struct THeaderCase : testutil::TNamedCase {
  int Mode;
  std::uint16_t PW, PH;
  std::size_t HeaderSize;
  int BitCount, Width;
};

class HeaderTest : public ::testing::TestWithParam<THeaderCase> {};

TEST_P(HeaderTest, Layout) {
  const THeaderCase& c = GetParam();
  auto s = State(c.Mode, c.PW, c.PH);
  decode::TDib dib = decode::BuildBitmap(*s);
  ASSERT_EQ(dib.HeaderSize, c.HeaderSize);
  const std::uint8_t* h = dib.Header.get();
  EXPECT_EQ(LoadLong(h + 0), 40u);                                  // biSize
  EXPECT_EQ(LoadLong(h + 4), static_cast<std::uint32_t>(c.Width));  // biWidth
  EXPECT_EQ(LoadLong(h + 8), c.PH);                                  // biHeight, positive: bottom-up
  EXPECT_EQ(LoadWord(h + 12), 1);                                    // biPlanes
  EXPECT_EQ(LoadWord(h + 14), c.BitCount);
  for (int offset = 16; offset < 40; offset += 4) EXPECT_EQ(LoadLong(h + offset), 0u) << "offset " << offset;
}

INSTANTIATE_TEST_SUITE_P(Modes, HeaderTest,
                         ::testing::Values(
                             // Through the palette: the header and a 256-entry colour table
                             THeaderCase{{"FourBit"}, 0, 64, 256, 1064, 8, 256},
                             THeaderCase{{"EightBit"}, 1, 3, 5, 1064, 8, 6},
                             // Direct colour: the 40 bytes alone
                             THeaderCase{{"FifteenBit"}, 2, 30, 7, 40, 24, 30},
                             THeaderCase{{"TwentyFourBit"}, 3, 5, 4, 40, 24, 3},
                             // Nothing loaded yet
                             THeaderCase{{"AllZero"}, 0, 0, 0, 1064, 8, 0}),
                         testutil::TCaseName());

TEST(ColourTableTest, EveryEntryFromClutAsBlueGreenRed) {
  for (int mode : {0, 1}) {
    auto s = State(mode, 1, 1);
    for (int i = 0; i < 256; ++i) s->Clut[i] = 0x5555;  // entries a CLUT block did not carry still count
    s->Clut[0] = 0x001F;   // red
    s->Clut[1] = 0x03E0;   // green
    s->Clut[2] = 0x7C00;   // blue
    s->Clut[3] = 0x7FFF;   // white
    s->Clut[4] = 0x8000;   // bit 15 alone: black
    s->Clut[5] = 0x4201;   // blue 16, green 16, red 1
    s->Clut[255] = 0xFFFF;
    for (int i = 8; i < 255; i += 2) s->Clut[i] = static_cast<std::uint16_t>(i * 0x0421 + 0x8000 * (i & 4));
    decode::TDib dib = decode::BuildBitmap(*s);
    ASSERT_EQ(dib.HeaderSize, 1064u);
    Bytes table(dib.Header.get() + 40, dib.Header.get() + 1064);
    const Bytes first = {0x00, 0x00, 0xFF, 0, 0x00, 0xFF, 0x00, 0, 0xFF, 0x00, 0x00, 0, 0xFF, 0xFF, 0xFF, 0,
                         0x00, 0x00, 0x00, 0, 0x84, 0x84, 0x08, 0};
    EXPECT_EQ(Bytes(table.begin(), table.begin() + 24), first) << "mode " << mode;
    // 0x5555: red 21, green 10, blue 21
    EXPECT_EQ(Bytes(table.begin() + 24, table.begin() + 28), (Bytes{173, 82, 173, 0}));
    EXPECT_EQ(Bytes(table.end() - 4, table.end()), (Bytes{0xFF, 0xFF, 0xFF, 0}));
    // Every entry, from its own colour: blue, green, red, 0.
    for (int i = 0; i < 256; ++i) {
      const unsigned c = s->Clut[i];
      EXPECT_EQ(Bytes(table.begin() + 4 * i, table.begin() + 4 * i + 4),
                (Bytes{decode::Scale5((c >> 10) & 31), decode::Scale5((c >> 5) & 31), decode::Scale5(c & 31), 0}))
          << "mode " << mode << ", entry " << i;
    }
  }
}

TEST(BuildBitmapTest, NothingLoadedGivesEmptyPicture) {
  auto s = std::make_unique<decode::TImageState>();
  decode::TDib dib = decode::BuildBitmap(*s);
  EXPECT_EQ(dib.Width, 0);
  EXPECT_EQ(dib.Height, 0);
  EXPECT_EQ(dib.PixelsSize, 0u);
  Bytes table(dib.Header.get() + 40, dib.Header.get() + 1064);
  EXPECT_EQ(table, Bytes(1024, 0)) << "no palette yet: all black";
}

// --- Pixel array: small pictures written out by hand, bottom row first ---

struct TPixelCase : testutil::TNamedCase {
  int Mode;
  std::uint16_t PW, PH;
  Bytes Store;
  Bytes Expected;
};

class PixelTest : public ::testing::TestWithParam<TPixelCase> {};

TEST_P(PixelTest, PixelArray) {
  const TPixelCase& c = GetParam();
  auto s = State(c.Mode, c.PW, c.PH, c.Store);
  auto before = std::make_unique<decode::TImageState>(*s);
  decode::TDib dib = decode::BuildBitmap(*s);
  EXPECT_EQ(PixelArray(dib), c.Expected);
  EXPECT_EQ(std::memcmp(before.get(), s.get(), sizeof *s), 0) << "the builder changed the record";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PixelTest,
    ::testing::Values(
        // 4-bit: the left pixel of each pair in the low nibble
        TPixelCase{{"FourBitNibbles"}, 0, 2, 2,
                   {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE},
                   {8, 9, 10, 11, 12, 13, 14, 15,
                    0, 1, 2, 3, 4, 5, 6, 7}},
        // 8-bit 6 pixels wide: rows of 8 bytes, the last 2 zero
        TPixelCase{{"EightBitPadded"}, 1, 3, 2,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                   {7, 8, 9, 10, 11, 12, 0, 0,
                    1, 2, 3, 4, 5, 6, 0, 0}},
        // 15-bit: red, green, blue, white, then bit 15 ignored; 18 bytes and 2 zeros
        TPixelCase{{"FifteenBitColours"}, 2, 6, 1,
                   {0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF},
                   {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,
                    0xFF, 0xFF, 0xFF, 0, 0}},
        TPixelCase{{"FifteenBitRows"}, 2, 2, 2,
                   {0x01, 0x00, 0x10, 0x00, 0x00, 0x02, 0x00, 0x40},
                   {0x00, 0x84, 0x00, 0x84, 0x00, 0x00, 0, 0,
                    0x00, 0x00, 0x08, 0x00, 0x00, 0x84, 0, 0}},
        // 24-bit: source red, green, blue written as blue, green, red
        TPixelCase{{"TwentyFourBitSwap"}, 3, 3, 2,
                   {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x11, 0x21, 0x31, 0x41, 0x51, 0x61},
                   {0x31, 0x21, 0x11, 0x61, 0x51, 0x41, 0, 0,
                    0x30, 0x20, 0x10, 0x60, 0x50, 0x40, 0, 0}},
        // 24-bit 5 x 4 with PW = 8: source rows are 16 bytes apart, one byte
        // more than 5 pixels take; row y starts at 16 y
        TPixelCase{{"TwentyFourBitRowStride"}, 3, 8, 4,
                   [] { Bytes b(64); for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i); return b; }(),
                   {0x32, 0x31, 0x30, 0x35, 0x34, 0x33, 0x38, 0x37, 0x36, 0x3B, 0x3A, 0x39, 0x3E, 0x3D, 0x3C, 0,
                    0x22, 0x21, 0x20, 0x25, 0x24, 0x23, 0x28, 0x27, 0x26, 0x2B, 0x2A, 0x29, 0x2E, 0x2D, 0x2C, 0,
                    0x12, 0x11, 0x10, 0x15, 0x14, 0x13, 0x18, 0x17, 0x16, 0x1B, 0x1A, 0x19, 0x1E, 0x1D, 0x1C, 0,
                    0x02, 0x01, 0x00, 0x05, 0x04, 0x03, 0x08, 0x07, 0x06, 0x0B, 0x0A, 0x09, 0x0E, 0x0D, 0x0C, 0}},
        // 24-bit PW = 1: no whole pixel, an empty row per line
        TPixelCase{{"TwentyFourBitNoPixel"}, 3, 1, 3, {0x10, 0x20}, {}}),
    testutil::TCaseName());

TEST(PaddingTest, FifteenBitThirtyWide) {
  Bytes store(30 * 2 * 3);
  for (std::size_t i = 0; i < store.size(); i += 2) store[i] = 0xFF, store[i + 1] = 0x7F;
  decode::TDib dib = decode::BuildBitmap(*State(2, 30, 3, store));
  ASSERT_EQ(dib.RowBytes, 92u);
  ASSERT_EQ(dib.PixelsSize, 92u * 3);
  Bytes row(92, 0xFF);
  row[90] = row[91] = 0;
  for (int y = 0; y < 3; ++y) EXPECT_EQ(Bytes(dib.Pixels.get() + 92 * y, dib.Pixels.get() + 92 * (y + 1)), row) << y;
}

TEST(PaddingTest, FourBit256Square) {
  std::mt19937 random(4);
  Bytes store(128 * 256);
  for (auto& b : store) b = static_cast<std::uint8_t>(random());
  decode::TDib dib = decode::BuildBitmap(*State(0, 64, 256, store));
  EXPECT_EQ(dib.HeaderSize, 1064u);
  ASSERT_EQ(dib.PixelsSize, 65536u);
  for (std::size_t i = 0; i < dib.PixelsSize; ++i) ASSERT_LE(dib.Pixels[i], 15) << i;
}

// --- Against a pixel-by-pixel model, with random data, odd sizes and
// pictures that reach past the end of PixelStore ---

// Output bytes of pixel (x, y), y = 0 the top row; bytes past the store are 0.
Bytes ModelPixel(const decode::TImageState& s, int x, int y) {
  auto at = [&](std::size_t o) -> unsigned { return o < decode::PixelStoreSize ? s.PixelStore[o] : 0; };
  const std::size_t row = static_cast<std::size_t>(y) * s.PW * 2;
  auto bgr = [](unsigned c) {
    return Bytes{decode::Scale5((c >> 10) & 31), decode::Scale5((c >> 5) & 31), decode::Scale5(c & 31)};
  };
  switch (s.PixelMode) {
    case 0: return {static_cast<std::uint8_t>(x % 2 ? at(row + x / 2) >> 4 : at(row + x / 2) & 15)};
    case 1: return {static_cast<std::uint8_t>(at(row + x))};
    case 2: return bgr(at(row + 2 * x) | at(row + 2 * x + 1) << 8);
    default:
      return {static_cast<std::uint8_t>(at(row + 3 * x + 2)), static_cast<std::uint8_t>(at(row + 3 * x + 1)),
              static_cast<std::uint8_t>(at(row + 3 * x))};
  }
}

struct TModelCase : testutil::TNamedCase {
  int Mode;
  std::uint16_t PW, PH;
};

struct TInstructionCase {
  const char* Name;
  decode::TRowInstructions Set;
};
std::ostream& operator<<(std::ostream& os, const TInstructionCase& c) { return os << c.Name; }

// Each case on each path of the row converters, the processor permitting.
class ModelTest : public ::testing::TestWithParam<std::tuple<TModelCase, TInstructionCase>> {
protected:
  void SetUp() override {
    const decode::TRowInstructions wanted = std::get<1>(GetParam()).Set;
    Saved = decode::LimitRowInstructions(wanted);
    if (decode::RowInstructions() != wanted) GTEST_SKIP() << "the processor lacks " << std::get<1>(GetParam()).Name;
  }
  void TearDown() override { decode::LimitRowInstructions(Saved); }
  decode::TRowInstructions Saved{};
};

TEST_P(ModelTest, MatchesModel) {
  const TModelCase& c = std::get<0>(GetParam());
  auto s = State(c.Mode, c.PW, c.PH);
  std::mt19937 random(static_cast<unsigned>(c.PW * 7 + c.Mode));
  for (auto& b : s->PixelStore) b = static_cast<std::uint8_t>(random());
  decode::TDib dib = decode::BuildBitmap(*s);
  const std::size_t bytesPerPixel = c.Mode <= 1 ? 1 : 3;
  ASSERT_EQ(dib.RowBytes % 4, 0u);
  ASSERT_EQ(dib.PixelsSize, dib.RowBytes * c.PH);
  for (int y = 0; y < s->PicHeight; ++y) {
    Bytes expected;
    for (int x = 0; x < s->PicWidth; ++x) {
      Bytes p = ModelPixel(*s, x, y);
      expected.insert(expected.end(), p.begin(), p.end());
    }
    expected.resize(dib.RowBytes, 0);
    ASSERT_GE(dib.RowBytes, s->PicWidth * bytesPerPixel);
    const std::uint8_t* out = dib.Pixels.get() + (c.PH - 1 - y) * dib.RowBytes;
    ASSERT_EQ(Bytes(out, out + dib.RowBytes), expected) << "source row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Random, ModelTest,
                         ::testing::Combine(::testing::Values(
                             // Odd widths, long enough rows for any vectorised path and its tail
                             TModelCase{{"FourBit"}, 0, 37, 5}, TModelCase{{"EightBit"}, 1, 37, 5},
                             TModelCase{{"FifteenBit"}, 2, 37, 5}, TModelCase{{"TwentyFourBit"}, 3, 37, 5},
                             TModelCase{{"TwentyFourBitPw480"}, 3, 480, 4}, TModelCase{{"TwentyFourBitPw1"}, 3, 1, 3},
                             TModelCase{{"FifteenBitOneWide"}, 2, 1, 3},
                             // Rows that run past the end of PixelStore read zeros there
                             TModelCase{{"FourBitPastStore"}, 0, 512, 1030}, TModelCase{{"EightBitPastStore"}, 1, 1023, 515},
                             TModelCase{{"FifteenBitPastStore"}, 2, 1024, 514},
                             TModelCase{{"TwentyFourBitPastStore"}, 3, 1000, 530}),
                                            ::testing::Values(TInstructionCase{"Avx2", decode::TRowInstructions::Avx2},
                                                              TInstructionCase{"Ssse3", decode::TRowInstructions::Ssse3},
                                                              TInstructionCase{"Sse2", decode::TRowInstructions::Sse2},
                                                              TInstructionCase{"Plain", decode::TRowInstructions::Plain})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).Name) + "_" + std::get<1>(info.param).Name;
                         });

TEST(BoundsTest, PictureLargerThanStoreIsBlackBeyondIt) {
  // 1024 x 514 at 2 bytes a pixel: the store holds the whole frame buffer,
  // 512 rows, and ends 4 bytes into row 512.
  auto s = State(2, 1024, 514, Bytes(decode::PixelStoreSize, 0xFF));
  decode::TDib dib = decode::BuildBitmap(*s);
  auto row = [&](int y) {
    const std::uint8_t* out = dib.Pixels.get() + static_cast<std::size_t>(513 - y) * dib.RowBytes;
    return Bytes(out, out + dib.RowBytes);
  };
  EXPECT_EQ(row(511), Bytes(3072, 0xFF));
  Bytes edge(3072, 0);
  std::fill(edge.begin(), edge.begin() + 6, 0xFF);
  EXPECT_EQ(row(512), edge);
  EXPECT_EQ(row(513), Bytes(3072, 0));
}

// --- Hostile sizes ---

struct THostileCase : testutil::TNamedCase {
  int Mode;
  std::uint16_t PW, PH;
};

class HostileSizeTest : public ::testing::TestWithParam<THostileCase> {};

TEST_P(HostileSizeTest, RefusedAsOutOfMemory) {
  const THostileCase& c = GetParam();
  try {
    decode::BuildBitmap(*State(c.Mode, c.PW, c.PH));
    FAIL() << "built";
  } catch (const rtl::EOutOfMemory& e) {
    EXPECT_EQ(e.Message(), rtl::SOutOfMemory);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostileSizeTest,
                         ::testing::Values(
                             // The largest header a file can hold, in every mode
                             THostileCase{{"FourBitLargest"}, 0, 0xFFFF, 0xFFFF},
                             THostileCase{{"EightBitLargest"}, 1, 0xFFFF, 0xFFFF},
                             THostileCase{{"FifteenBitLargest"}, 2, 0xFFFF, 0xFFFF},
                             THostileCase{{"TwentyFourBitLargest"}, 3, 0xFFFF, 0xFFFF},
                             // One row past the bound: 4096 x 2049 pixels, and 262,140 x 33
                             THostileCase{{"OneRowPastBound"}, 1, 2048, 2049},
                             THostileCase{{"WidestOneRowPastBound"}, 0, 0xFFFF, 33},
                             // Small in bytes, large in pixels: the cap counts pixels
                             THostileCase{{"FourBitFewBytesManyPixels"}, 0, 0xFFFF, 255}),
                         testutil::TCaseName());

struct TBoundCase : testutil::TNamedCase {
  int Mode;
  std::uint16_t PW, PH;
  int Width, Height;
  std::size_t PixelsSize;
};

class SizeBoundTest : public ::testing::TestWithParam<TBoundCase> {};

TEST_P(SizeBoundTest, LargestLegalPicturesAreBuilt) {
  const TBoundCase& c = GetParam();
  decode::TDib dib = decode::BuildBitmap(*State(c.Mode, c.PW, c.PH));
  EXPECT_EQ(dib.Width, c.Width);
  EXPECT_EQ(dib.Height, c.Height);
  EXPECT_EQ(dib.PixelsSize, c.PixelsSize);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeBoundTest,
                         ::testing::Values(
                             // 4096 x 2048 pixels is exactly the bound, at one byte or three a pixel
                             TBoundCase{{"EightBitAtBound"}, 1, 2048, 2048, 4096, 2048, decode::MaxPicturePixels},
                             TBoundCase{{"TwentyFourBitAtBound"}, 3, 6144, 2048, 4096, 2048,
                                        decode::MaxPicturePixels * 3},
                             // The widest header a file can hold, as many rows as the bound allows
                             TBoundCase{{"WidestHeader"}, 0, 0xFFFF, 32, 262140, 32, std::size_t{262140} * 32},
                             // A whole 1024 x 512 frame buffer in 4-bit mode, the largest real TIM
                             TBoundCase{{"FrameBufferFourBit"}, 0, 1024, 512, 4096, 512, std::size_t{4096} * 512}),
                         testutil::TCaseName());

}  // namespace
