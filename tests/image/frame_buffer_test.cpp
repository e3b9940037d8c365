// The frame buffer's picture: which TIMs are read at all, and the PNG it is
// written as, compressed in bands, read back through the PNG library.
#include "image/BandPng.h"
#include "image/FrameBuffer.h"

#include <spng.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/Png.h"
#include "rtl/ToolFiles.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TimFixtures.h"
#include "tools/timgen/TimGen.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// RGB rows decoded from a PNG, empty when the library refuses it.
Bytes DecodeRgb(const Bytes& png, unsigned& width, unsigned& height) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 || spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size) != 0)
    return {};
  Bytes rgb(size);
  if (spng_decode_image(ctx.get(), rgb.data(), size, SPNG_FMT_RGB8, 0) != 0) return {};
  width = ihdr.width;
  height = ihdr.height;
  return rgb;
}

struct TSizeCase : testutil::TNamedCase {
  unsigned Width, Height;
};

class RgbPngTest : public ::testing::TestWithParam<TSizeCase> {
protected:
  // Random pixels, which no filter predicts: the compressed bands are as
  // large as they get. Flat stretches too, where deflate's matches run
  // across rows and bands.
  Bytes Pixels() const {
    const TSizeCase& c = GetParam();
    std::mt19937 random(c.Width * 7919 + c.Height);
    Bytes rgb(std::size_t{c.Width} * c.Height * 3);
    for (auto& b : rgb) b = static_cast<std::uint8_t>(random());
    std::fill(rgb.begin() + static_cast<std::ptrdiff_t>(rgb.size() / 3),
              rgb.begin() + static_cast<std::ptrdiff_t>(rgb.size() / 2), 0x5A);
    return rgb;
  }
};

// Every row's filter must come undone exactly, and the bands join into
// one stream whose check the library verifies.
TEST_P(RgbPngTest, EveryPixelComesBack) {
  const TSizeCase& c = GetParam();
  const Bytes rgb = Pixels();
  unsigned width = 0, height = 0;
  EXPECT_EQ(DecodeRgb(image::EncodeRgbPng(c.Width, c.Height, rgb.data()), width, height), rgb);
  EXPECT_EQ(width, c.Width);
  EXPECT_EQ(height, c.Height);
}

// The bands do not depend on the cores: one thread taking every band in
// turn, or more threads than bands, write the same bytes.
TEST_P(RgbPngTest, TheFileIsTheSameOnAnyNumberOfThreads) {
  const TSizeCase& c = GetParam();
  const Bytes rgb = Pixels();
  const Bytes one = image::EncodeRgbPng(c.Width, c.Height, rgb.data(), 1);
  for (unsigned threads : {2u, 3u, 8u, 64u})
    EXPECT_TRUE(image::EncodeRgbPng(c.Width, c.Height, rgb.data(), threads) == one) << threads << " threads";
}

// Rows of one grey each, but for a row that cannot be made.
class TRowsThatFail : public image::TRowWriter {
public:
  TRowsThatFail(unsigned width, unsigned failing) : Width(width), Failing(failing) {}
  void WriteRow(unsigned y, std::uint8_t* out) override {
    if (y == Failing) throw rtl::EToolError("row " + std::to_string(y) + " cannot be made");
    std::fill(out, out + std::size_t{Width} * 3, static_cast<std::uint8_t>(y));
  }

private:
  unsigned Width, Failing;
};

// What a row writer throws on any thread comes out of the encoder, which
// then writes the next picture as if nothing had happened.
TEST(RgbPngEncoderTest, ARowThatFailsFailsThePictureOnly) {
  for (unsigned threads : {1u, 4u}) {
    image::TRgbPngEncoder encoder(threads);
    for (unsigned failing : {0u, 300u, 511u})
      EXPECT_THROW(encoder.Encode(64, 512, [&] { return std::make_unique<TRowsThatFail>(64, failing); }),
                   rtl::EToolError)
          << "row " << failing << ", " << threads << " threads";
    const Bytes png = encoder.Encode(64, 512, [] { return std::make_unique<TRowsThatFail>(64, 512); });
    EXPECT_TRUE(png == image::EncodeRgbPng(64, 512, [] { return std::make_unique<TRowsThatFail>(64, 512); }, 1));
    unsigned width = 0, height = 0;
    const Bytes rgb = DecodeRgb(png, width, height);
    ASSERT_EQ(rgb.size(), std::size_t{64} * 512 * 3);
    EXPECT_EQ(rgb[std::size_t{64} * 3 * 300], 300 & 0xFF);
  }
}

// Released, before or after its threads have all started, the encoder
// makes the same file on the calling thread, and its end waits for them.
TEST(RgbPngEncoderTest, AReleasedEncoderWritesTheSameFile) {
  const auto rows = [] { return std::make_unique<TRowsThatFail>(64, 512); };
  const Bytes one = image::EncodeRgbPng(64, 512, rows, 1);
  for (unsigned threads : {1u, 4u, 16u}) {
    image::TRgbPngEncoder early(threads);
    early.Release();
    EXPECT_TRUE(early.Encode(64, 512, rows) == one) << threads << " threads, released at once";
    image::TRgbPngEncoder late(threads);
    EXPECT_TRUE(late.Encode(64, 512, rows) == one) << threads << " threads";
    late.Release();
    late.Release();
    EXPECT_TRUE(late.Encode(64, 512, rows) == one) << threads << " threads, released after a picture";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RgbPngTest,
    ::testing::Values(TSizeCase{{"one_pixel"}, 1, 1}, TSizeCase{{"one_band"}, 33, 127},
                      TSizeCase{{"two_bands"}, 7, 128}, TSizeCase{{"uneven_bands"}, 100, 333},
                      TSizeCase{{"frame_buffer_at_4"}, 4096, 512}, TSizeCase{{"frame_buffer_at_8"}, 8192, 512}),
    testutil::TCaseName{});

// A 15-bit picture of one colour, read back from its file.
decode::TTimPicture Solid(std::uint16_t px, std::uint16_t py, std::uint16_t units, std::uint16_t rows,
                          std::uint16_t colour, Bytes& file) {
  file = timgen::EncodeTim(fixtures::Solid15(px, py, units, rows, colour));
  return decode::ReadTimPicture({file.data(), file.size()}).Picture;
}

// The frame buffer's picture, read back from its PNG.
struct TFramePixels {
  explicit TFramePixels(image::TFrameBuffer& frame)
      : Rgb(DecodeRgb(image::EncodeRgbPng(frame.Width(), frame.Height(), [&] { return frame.RowWriter(); }), Width,
                      Height)) {}
  // 0xBBGGRR
  int At(unsigned x, unsigned y) const {
    const std::uint8_t* p = Rgb.data() + (std::size_t{y} * Width + x) * 3;
    return p[0] | p[1] << 8 | p[2] << 16;
  }
  unsigned Width = 0, Height = 0;
  Bytes Rgb;
};

TEST(FrameBufferTest, OnlyTimsThatShowAreDrawnAndEachUnitOnce) {
  image::TFrameBuffer frame;
  Bytes files[4];
  const decode::TTimPicture pictures[] = {
      Solid(10, 10, 4, 4, 0x001F, files[0]),  // wholly under the next one
      Solid(8, 8, 8, 8, 0x03E0, files[1]),    // partly under the last
      Solid(500, 0, 2, 2, 0x7C00, files[2]),  // alone
      Solid(12, 12, 8, 8, 0x7FFF, files[3]),
  };
  for (const decode::TTimPicture& p : pictures) frame.Place("p", p);
  EXPECT_EQ(frame.FinestUnitWidth(), 1u);
  const std::vector<std::size_t> shown = frame.FindShown(1);
  EXPECT_EQ(shown, (std::vector<std::size_t>{1, 2, 3}));
  // Given in any order, the later still lies over the earlier.
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) frame.Draw(*it, pictures[*it]);
  frame.Finish(true);
  const TFramePixels pixels(frame);
  ASSERT_EQ(pixels.Rgb.size(), std::size_t{1024} * 512 * 3);
  const auto at = [&pixels](unsigned x, unsigned y) { return pixels.At(x, y); };
  EXPECT_EQ(at(9, 9), 0x00FF00) << "the second where nothing covers it";
  EXPECT_EQ(at(17, 17), 0xFFFFFF) << "the last over the second";
  EXPECT_EQ(at(13, 13), 0xFF00FF) << "the hidden one's outline over the last";
  EXPECT_EQ(at(501, 1), 0xFF0000);
  EXPECT_EQ(frame.Rects()[0].OverlapCount, 2u) << "hidden, it still overlaps both";
  EXPECT_EQ(frame.Rects()[2].OverlapCount, 0u);
}

// A disc holds its TIMs many times over, each copy where its header puts
// it: copies under a later one show nothing, while a block of another
// size from the same corner still shows where none covers it.
TEST(FrameBufferTest, CopiesUnderALaterOneShowNothing) {
  image::TFrameBuffer frame;
  Bytes files[6];
  const decode::TTimPicture pictures[] = {
      Solid(100, 100, 4, 4, 0x001F, files[0]), Solid(100, 100, 4, 8, 0x03E0, files[1]),
      Solid(100, 100, 8, 4, 0x03E0, files[2]), Solid(100, 100, 4, 4, 0x7C00, files[3]),
      Solid(100, 100, 4, 4, 0x7C00, files[4]), Solid(100, 100, 4, 4, 0x7FFF, files[5]),
  };
  for (const decode::TTimPicture& p : pictures) frame.Place("p", p);
  const std::vector<std::size_t> shown = frame.FindShown(1);
  EXPECT_EQ(shown, (std::vector<std::size_t>{1, 2, 5}));
  for (std::size_t tim : shown) frame.Draw(tim, pictures[tim]);
  frame.Finish(false);
  const TFramePixels pixels(frame);
  ASSERT_EQ(pixels.Rgb.size(), std::size_t{1024} * 512 * 3);
  const auto at = [&pixels](unsigned x, unsigned y) { return pixels.At(x, y); };
  EXPECT_EQ(at(101, 101), 0xFFFFFF);
  // Inside, off the outlines drawn on the edges of blocks that overlap.
  EXPECT_EQ(at(101, 105), 0x00FF00) << "the taller one below the rest";
  EXPECT_EQ(at(105, 101), 0x00FF00) << "the wider one beside the rest";
}

// Cards in every mode, placed so that later ones hide parts of the rows
// of earlier ones, and one that reaches past the frame buffer's edge.
std::vector<Bytes> OverlappingCards() {
  // Mode, width, height, CLUT colours and rows, pixels' and CLUT's places.
  const timgen::TCardOptions cards[] = {
      {3, 40, 30, 0, 1, 0, 0, 0, 0},       {0, 64, 32, 0, 1, 10, 5, 16, 100},  {1, 32, 40, 0, 1, 14, 20, 32, 101},
      {2, 20, 20, 0, 1, 5, 10, 0, 0},      {0, 48, 16, 0, 1, 1010, 500, 0, 100}, {1, 30, 12, 0, 1, 8, 0, 16, 100},
  };
  std::vector<Bytes> files;
  for (const timgen::TCardOptions& card : cards) files.push_back(timgen::EncodeTim(timgen::MakeTestCard(card)));
  return files;
}

// The frame buffer of `files` at `unitWidth` as PNG on `threads` threads,
// each TIM that shows given by Keep, or by Draw; with `reserveAside`, its
// memory made ready on another thread while the TIMs are placed.
Bytes FramePng(const std::vector<Bytes>& files, unsigned unitWidth, bool keep, unsigned threads = 0,
               bool reserveAside = false) {
  image::TFrameBuffer frame;
  std::thread reserve;
  if (reserveAside) reserve = std::thread([&frame] { frame.Reserve(); });
  std::vector<decode::TTimPicture> pictures;
  for (const Bytes& file : files) {
    pictures.push_back(decode::ReadTimPicture({file.data(), file.size()}, decode::TPixelCopy::LeftInInput).Picture);
    frame.Place("card", pictures.back());
  }
  if (reserve.joinable()) reserve.join();
  for (std::size_t tim : frame.FindShown(unitWidth)) {
    const rtl::TByteView input{files[tim].data(), files[tim].size()};
    if (keep) frame.Keep(tim, pictures[tim], input);
    else frame.Draw(tim, pictures[tim], input);
  }
  frame.Finish(false);
  return image::EncodeRgbPng(frame.Width(), frame.Height(), [&] { return frame.RowWriter(); }, threads);
}

Bytes FramePicture(const std::vector<Bytes>& files, unsigned unitWidth, bool keep) {
  unsigned width = 0, height = 0;
  return DecodeRgb(FramePng(files, unitWidth, keep), width, height);
}

class FrameBufferUnitTest : public ::testing::TestWithParam<unsigned> {};

// Rows drawn from the TIMs kept, band by band, and units drawn at once
// from TIMs not kept are the same picture, whether a mode's pixels are
// stretched or squeezed across their units.
TEST_P(FrameBufferUnitTest, KeptAndDrawnTimsGiveTheSamePicture) {
  const std::vector<Bytes> files = OverlappingCards();
  const Bytes kept = FramePicture(files, GetParam(), true);
  ASSERT_EQ(kept.size(), std::size_t{1024} * GetParam() * 512 * 3);
  EXPECT_TRUE(kept == FramePicture(files, GetParam(), false));
  EXPECT_FALSE(kept == FramePicture({}, GetParam(), true)) << "the cards show over the checker";
}

// A thread's row writer draws the rows of whichever bands it takes, the
// TIMs kept decoded from any row: the file is the same on one thread or on
// many.
TEST_P(FrameBufferUnitTest, TheFileIsTheSameOnAnyNumberOfThreads) {
  const std::vector<Bytes> files = OverlappingCards();
  const Bytes one = FramePng(files, GetParam(), true, 1);
  EXPECT_TRUE(FramePng(files, GetParam(), true, 5) == one);
  EXPECT_TRUE(FramePng(files, GetParam(), true, 16) == one);
}

// Memory made ready ahead, on a thread of its own while the TIMs are
// placed, changes nothing drawn.
TEST_P(FrameBufferUnitTest, MemoryReservedAsideChangesNothing) {
  const std::vector<Bytes> files = OverlappingCards();
  EXPECT_TRUE(FramePng(files, GetParam(), true, 0, true) == FramePng(files, GetParam(), true));
  EXPECT_TRUE(FramePng({}, GetParam(), false, 0, true) == FramePng({}, GetParam(), false));
}

INSTANTIATE_TEST_SUITE_P(UnitWidths, FrameBufferUnitTest, ::testing::Values(1u, 2u, 3u, 4u, 8u));

}  // namespace
