// timkit import as a user runs it: convert, edit, import gives the TIM that
// differs exactly where the picture was edited; bad input is refused with
// `timkit: FILE: reason`, exit 1, and OUT never written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "decode/TimPicture.h"
#include "image/Png.h"
#include "rtl/Endian.h"
#include "tests/support/PngFiles.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TestSupport.h"
#include "tools/timgen/TimGen.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testutil::TRun;

TRun Timkit(const std::vector<std::string>& args, const std::string& cwd) {
  return testutil::RunProgram(TIMKIT_PATH, args, cwd);
}

decode::TTimPicture ReadTim(const Bytes& bytes) {
  decode::TTimReadResult read = decode::ReadTimPicture({bytes.data(), bytes.size()});
  EXPECT_EQ(read.Status, decode::TTimStatus::Ok);
  return std::move(read.Picture);
}

void SetPixel(image::TPngPicture& png, unsigned x, unsigned y, std::uint32_t rgba) {
  rtl::StoreLong(&png.Rgba.Pixels[(std::size_t{y} * png.Rgba.Width + x) * 4], rgba);
}

// The whole user's path: convert, edit in "an editor", import --like.
TEST(TimkitImport, DiffersExactlyWhereThePictureWasEdited) {
  testutil::TTempFolder dir;
  timgen::TCardOptions card;
  card.Mode = 1;
  card.ClutRows = 2;
  const Bytes old = timgen::EncodeTim(timgen::MakeTestCard(card));
  dir.Write("old.tim", old);
  ASSERT_EQ(Timkit({"convert", "--clut", "1", "old.tim", "old.png"}, dir.Path()).Status, 0);

  image::TPngPicture png = [&] {
    const Bytes bytes = testutil::ReadAll(dir.Path("old.png"));
    return image::DecodePng(bytes.data(), bytes.size());
  }();
  const decode::TTimPicture before = ReadTim(old);
  const std::vector<std::uint8_t> indices = decode::ReadIndices(before);
  // One pixel takes another colour of row 1 exactly, two a colour the row lacks.
  const std::uint32_t other = decode::ConvertPalette(before, 1, decode::TAlphaRule::None, 256)[indices[0] ^ 1];
  SetPixel(png, 10, 20, other);
  SetPixel(png, 11, 20, 0xFF0102FDu);
  SetPixel(png, 12, 21, 0xFF7F7F01u);
  dir.Write("edited.png", image::EncodePng(png.Rgba, image::TPngContent::DirectColour));

  // Colours the row lacks are refused, named, counted and placed, and
  // nothing is written; --nearest snaps them and says how far.
  TRun run = Timkit({"import", "edited.png", "new.tim", "--like", "old.tim", "--clut", "1"}, dir.Path());
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Err, "timkit: edited.png: palette 1 of old.tim lacks colours the picture shows: #fd0201 in 1 pixel "
                     "from (11, 20), #017f7f in 1 pixel from (12, 21) (--nearest takes the nearest entries)\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("new.tim")));
  run = Timkit({"import", "edited.png", "new.tim", "--like", "old.tim", "--clut", "1", "--nearest"}, dir.Path());
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "new.tim: 8-bit 64 x 48, like old.tim: 3 pixels changed, 2 of them not matched exactly\n"
                     "  #fd0201 in 1 pixel from (11, 20) took entry 2, #ff0000, 3.0 away\n"
                     "  #017f7f in 1 pixel from (12, 21) took entry 37, #525252, 103.0 away\n");
  EXPECT_EQ(run.Err, "");
  const Bytes made = testutil::ReadAll(dir.Path("new.tim"));
  ASSERT_EQ(made.size(), old.size());
  const std::size_t pixelData = before.PixelBlock.Offset + decode::TimBlockHeaderSize;
  std::vector<std::size_t> differ;
  for (std::size_t i = 0; i < old.size(); ++i)
    if (made[i] != old[i]) differ.push_back(i - pixelData);
  EXPECT_EQ(differ, (std::vector<std::size_t>{20 * 64 + 10, 20 * 64 + 11, 21 * 64 + 12}));
}

TEST(TimkitImport, NewTimWithItsPlaceAndSummary) {
  testutil::TTempFolder dir;
  decode::TRgbaImage picture;
  picture.Width = 32, picture.Height = 8;
  for (unsigned i = 0; i < 256; ++i) picture.Pixels.insert(picture.Pixels.end(), {std::uint8_t(i % 3 * 100), 50, 200, 255});
  dir.Write("new.png", image::EncodePng(picture, image::TPngContent::DirectColour));
  TRun run = Timkit({"import", "--pos", "128,64", "--clut-pos", "32,500", "new.png", "new.tim"}, dir.Path());
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "new.tim: 4-bit 32 x 8 at (128, 64), CLUT at (32, 500): 3 colours, kept exactly\n");
  const decode::TTimPicture tim = ReadTim(testutil::ReadAll(dir.Path("new.tim")));
  EXPECT_EQ(tim.PixelBlock.X, 128);
  EXPECT_EQ(tim.PixelBlock.Y, 64);
  EXPECT_EQ(tim.ClutBlock.X, 32);
  EXPECT_EQ(tim.ClutBlock.Y, 500);
  EXPECT_EQ(tim.Warnings, 0u);

  run = Timkit({"import", "--mode", "8", "--colours", "2", "new.png", "two.tim"}, dir.Path());
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "two.tim: 8-bit 32 x 8 at (640, 0), CLUT at (0, 480): 3 colours quantised to 2, 170 pixels not exact, "
                     "mean squared error 557.60\n");
}

struct TBadCase : testutil::TNamedCase {
  Bytes Input;
  std::vector<std::string> Extra;  // more arguments
  const char* Error;               // standard error, where IN is in.png
};

std::vector<TBadCase> BadCases() {
  Bytes huge = pngfiles::Signature();
  pngfiles::PutChunk(huge, "IHDR", pngfiles::HeaderData({0x80000000u - 1, 1, 8, 6}));
  pngfiles::PutChunk(huge, "IDAT", pngfiles::Compressed(Bytes(4096, 0)));
  const Bytes bomb = pngfiles::MakePng({30000, 30000, 8, 0}, Bytes(30001 * 16, 0));
  Bytes good = pngfiles::MakePng({8, 2, 8, 2}, Bytes(2 * 25, 0));
  Bytes cut = good;
  cut.resize(cut.size() - 16);
  const Bytes wide = pngfiles::MakePng({1100, 1, 8, 2}, Bytes(1 + 3300, 0));
  return {
      {{"not_a_png"}, {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, "timkit: in.png: not a PNG file\n"},
      {{"truncated"}, cut, {}, "timkit: in.png: PNG file is cut short\n"},
      {{"two_to_the_31_by_1"}, huge, {}, "timkit: in.png: PNG picture too large: 2147483647 x 1 pixels, at most 8388608\n"},
      {{"bomb"}, bomb, {}, "timkit: in.png: PNG picture too large: 30000 x 30000 pixels, at most 8388608\n"},
      {{"past_the_frame_buffer"}, wide, {"--mode", "15"},
       "timkit: in.png: picture does not fit the frame buffer: 1100 units wide as a 15-bit picture, at most 1024\n"},
      {{"not_the_original_size"}, good, {"--like", "like.tim"}, "timkit: in.png: picture is 8 x 2 pixels; like.tim is 4 x 3\n"},
      {{"original_not_a_tim"}, good, {"--like", "in.png"}, "timkit: in.png: not a TIM file\n"},
      {{"original_missing"}, good, {"--like", "gone.tim"}, "timkit: gone.tim: No such file or directory\n"},
  };
}

class TimkitImportBad : public testing::TestWithParam<TBadCase> {};

// OUT is never made, and an existing OUT stays as it was.
TEST_P(TimkitImportBad, RefusedAndNothingWritten) {
  const TBadCase& c = GetParam();
  testutil::TTempFolder dir;
  dir.Write("in.png", c.Input);
  timgen::TTimImage like;
  like.Flags = 2, like.PW = 4, like.PH = 3;
  like.Pixels.assign(24, 1);
  dir.Write("like.tim", timgen::EncodeTim(like));
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    if (existing) dir.Write("out.tim", {1, 2, 3});
    std::vector<std::string> args = {"import", "in.png", "out.tim"};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    const TRun run = Timkit(args, dir.Path());
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, c.Error);
    EXPECT_EQ(run.Out, "");
    if (existing) EXPECT_EQ(testutil::ReadAll(dir.Path("out.tim")), (Bytes{1, 2, 3}));
    else EXPECT_FALSE(std::filesystem::exists(dir.Path("out.tim")));
  }
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.png", "like.tim", "out.tim"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimkitImportBad, testing::ValuesIn(BadCases()), testutil::TCaseName());

TEST(TimkitImport, UsageErrors) {
  testutil::TTempFolder dir;
  const std::vector<std::vector<std::string>> cases = {
      {"import", "in.png"},
      {"import", "in.png", "out.tim", "--like", "a.tim", "--mode", "8"},
      {"import", "in.png", "out.tim", "--like", "a.tim", "--pos", "0,0"},
      {"import", "in.png", "out.tim", "--new-palette"},
      {"import", "in.png", "out.tim", "--nearest"},
      {"import", "in.png", "out.tim", "--clut", "1"},
      {"import", "in.png", "out.tim", "--like", "a.tim", "--dither"},
      {"import", "in.png", "out.tim", "--clut-pos", "8,480"},
      {"import", "in.png", "out.tim", "--pos", "1024,0"},
      {"import", "in.png", "out.tim", "--pos", "12"},
      {"import", "in.png", "out.tim", "--mode", "16"},
      {"import", "in.png", "out.tim", "--mode", "4", "--colours", "17"},
      {"import", "in.png", "out.tim", "--mode", "15", "--colours", "8"},
      {"import", "in.png", "out.tim", "--alpha", "half"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const TRun run = Timkit(args, dir.Path());
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("timkit"), std::string::npos);
  }
  EXPECT_TRUE(dir.Entries().empty());
}

// Real files no one here wrote, where they lie beside the checkout: convert
// then import --like with the same options keeps every field and byte.
TEST(TimkitImport, RealFilesRoundTrip) {
  const std::filesystem::path real = REAL_TIM_DIR;
  if (!std::filesystem::is_directory(real)) GTEST_SKIP() << "no folder " << real.string();
  testutil::TTempFolder dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(real)) {
    if (entry.path().extension() != ".tim") continue;
    ++files;
    const std::string path = entry.path().string();
    const decode::TTimPicture original = ReadTim(testutil::ReadAll(path));
    for (const char* rule : {"none", "black", "stp"})
      for (bool indexed : {false, true}) {
        SCOPED_TRACE(path + " " + rule + (indexed ? " indexed" : ""));
        std::vector<std::string> convert = {"convert", "--alpha", rule, path, "pic.png"};
        if (indexed) convert.insert(convert.begin() + 1, "--indexed");
        ASSERT_EQ(Timkit(convert, dir.Path()).Status, 0);
        const TRun run = Timkit({"import", "--alpha", rule, "pic.png", "back.tim", "--like", path}, dir.Path());
        ASSERT_EQ(run.Status, 0) << run.Err;
        EXPECT_NE(run.Out.find("no pixel changed"), std::string::npos) << run.Out;
        const decode::TTimPicture back = ReadTim(testutil::ReadAll(dir.Path("back.tim")));
        EXPECT_EQ(back.Flags, original.Flags);
        for (auto [a, b] : {std::make_pair(back.ClutBlock, original.ClutBlock), std::make_pair(back.PixelBlock, original.PixelBlock)}) {
          EXPECT_EQ(a.X, b.X);
          EXPECT_EQ(a.Y, b.Y);
          EXPECT_EQ(a.W, b.W);
          EXPECT_EQ(a.H, b.H);
          if (a.Present) {
            EXPECT_EQ(a.Length, decode::TimBlockBytes(a.W, a.H));
          }
        }
        EXPECT_EQ(back.Clut, original.Clut);
        EXPECT_EQ(back.Pixels, original.Pixels);
        EXPECT_EQ(back.Warnings & ~(1u << unsigned(decode::TTimWarning::ReservedFlagBits) |
                                    1u << unsigned(decode::TTimWarning::PixelOutsideFrameBuffer)),
                  0u);
      }
  }
  EXPECT_GT(files, 0u);
}

// --- Only what was asked, on files like the real ones -------------------

std::vector<std::string> RealTims() {
  std::vector<std::string> paths;
  const std::filesystem::path real = REAL_TIM_DIR;
  if (!std::filesystem::is_directory(real)) return paths;
  for (const auto& entry : std::filesystem::directory_iterator(real))
    if (entry.path().extension() == ".tim") paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

Bytes Joined(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Six TIMs joined end to end, as real game files hold them: import --like
// writes the edited first one and every byte after it as it was, and info
// says what follows.
void CheckJoined(const std::vector<Bytes>& tims) {
  testutil::TTempFolder dir;
  const Bytes joined = Joined(tims);
  dir.Write("joined.tim", joined);
  const std::size_t after = joined.size() - tims[0].size();
  const std::string following = "5 more TIMs, " + std::to_string(after) + " bytes";

  TRun run = Timkit({"info", "joined.tim"}, dir.Path());
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("\n  after it: " + following + "\n"), std::string::npos) << run.Out;
  run = Timkit({"info", "--json", "joined.tim"}, dir.Path());
  EXPECT_NE(run.Out.find("\"tims\": 5"), std::string::npos) << run.Out;

  ASSERT_EQ(Timkit({"convert", "joined.tim", "first.png"}, dir.Path()).Status, 0);
  run = Timkit({"import", "first.png", "back.tim", "--like", "joined.tim"}, dir.Path());
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("no pixel changed\n  kept as they were after the TIM: " + following + "\n"), std::string::npos)
      << run.Out;
  const Bytes back = testutil::ReadAll(dir.Path("back.tim"));
  ASSERT_EQ(back.size(), joined.size());
  // Only length fields the first TIM got wrong may differ, never a byte past it.
  EXPECT_TRUE(std::equal(joined.begin() + static_cast<std::ptrdiff_t>(tims[0].size()), joined.end(),
                         back.begin() + static_cast<std::ptrdiff_t>(tims[0].size())));
  EXPECT_EQ(ReadTim(back).Pixels, ReadTim(joined).Pixels);
}

TEST(TimkitImportJoined, EveryByteAfterTheFirstTimIsKept) {
  std::vector<Bytes> tims;
  for (int mode : {1, 0, 2, 3, 1, 0}) {
    timgen::TCardOptions card;
    card.Mode = mode;
    card.ClutRows = mode <= 1 ? 2 : 1;
    tims.push_back(timgen::EncodeTim(timgen::MakeTestCard(card)));
  }
  CheckJoined(tims);
}

TEST(TimkitImportJoined, RealFilesJoined) {
  const std::vector<std::string> real = RealTims();
  if (real.size() < 6) GTEST_SKIP() << "fewer than 6 real files in " << REAL_TIM_DIR;
  // Whole files, so that each starts where the one before ends.
  std::vector<Bytes> tims;
  for (const std::string& path : real) {
    const Bytes bytes = testutil::ReadAll(path);
    if (ReadTim(bytes).FileSize == bytes.size() && tims.size() < 6) tims.push_back(bytes);
  }
  ASSERT_EQ(tims.size(), 6u);
  CheckJoined(tims);
}

// Opaque black painted on a palette with 0x0000 and no 0x8000 (as many real
// sprites have): refused, since 0x0000 is transparent on the console;
// --nearest gives the nearest opaque entry and says so.
void CheckPaintedBlack(const std::string& path) {
  SCOPED_TRACE(path);
  testutil::TTempFolder dir;
  const decode::TTimPicture original = ReadTim(testutil::ReadAll(path));
  const std::vector<std::uint8_t> indices = decode::ReadIndices(original);
  std::size_t at = 0;
  while (at < indices.size() && original.Clut[indices[at]] == 0) ++at;
  ASSERT_LT(at, indices.size());
  ASSERT_EQ(Timkit({"convert", path, "sprite.png"}, dir.Path()).Status, 0);
  image::TPngPicture png = image::ReadPngFile(dir.Path("sprite.png"));
  SetPixel(png, static_cast<unsigned>(at % original.Width), static_cast<unsigned>(at / original.Width), 0xFF000000u);
  dir.Write("painted.png", image::EncodePng(png.Rgba, image::TPngContent::DirectColour));

  TRun run = Timkit({"import", "painted.png", "new.tim", "--like", path}, dir.Path());
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("lacks colours the picture shows: #000000 in 1 pixel from (" +
                         std::to_string(at % original.Width) + ", " + std::to_string(at / original.Width) + ")"),
            std::string::npos)
      << run.Err;
  EXPECT_FALSE(std::filesystem::exists(dir.Path("new.tim")));
  run = Timkit({"import", "painted.png", "new.tim", "--like", path, "--nearest"}, dir.Path());
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("1 pixel changed, 1 of them not matched exactly\n  #000000 in 1 pixel from"), std::string::npos)
      << run.Out;
  const decode::TTimPicture made = ReadTim(testutil::ReadAll(dir.Path("new.tim")));
  EXPECT_NE(made.Clut[decode::ReadIndices(made)[at]], 0);
}

TEST(TimkitImportBlack, PaintedBlackStaysOpaque) {
  // A sprite like the real ones: 0x0000 around it, no 0x8000.
  testutil::TTempFolder dir;
  timgen::TTimImage sprite;
  sprite.Flags = 8, sprite.PW = 4, sprite.PH = 4, sprite.CW = 16, sprite.CH = 1;
  for (unsigned e = 0; e < 16; ++e) sprite.Clut.push_back(static_cast<std::uint16_t>(e ? 0x0842 * e + 0x0421 : 0));
  for (unsigned i = 0; i < 32; ++i) sprite.Pixels.push_back(static_cast<std::uint8_t>(i % 3 ? 0x00 : 0x5A));
  CheckPaintedBlack(dir.Write("sprite.tim", timgen::EncodeTim(sprite)));
}

TEST(TimkitImportBlack, RealSprites) {
  std::size_t tried = 0;
  for (const std::string& path : RealTims()) {
    const decode::TTimPicture tim = ReadTim(testutil::ReadAll(path));
    if (tim.Mode > 1 || tim.PaletteCount() != 1) continue;
    if (std::find(tim.Clut.begin(), tim.Clut.end(), 0x0000) == tim.Clut.end() ||
        std::find(tim.Clut.begin(), tim.Clut.end(), 0x8000) != tim.Clut.end())
      continue;
    CheckPaintedBlack(path);
    ++tried;
  }
  if (tried == 0) GTEST_SKIP() << "no real sprite with 0x0000 and no 0x8000 in " << REAL_TIM_DIR;
}

// A palette PNG saved again by another program, which fills the entries
// no pixel uses with white (ImageMagick does): nothing changes.
void CheckResaved(const std::string& path) {
  SCOPED_TRACE(path);
  testutil::TTempFolder dir;
  const Bytes bytes = testutil::ReadAll(path);
  const decode::TTimPicture original = ReadTim(bytes);
  ASSERT_EQ(Timkit({"convert", "--indexed", path, "pic.png"}, dir.Path()).Status, 0);
  const image::TPngPicture png = image::ReadPngFile(dir.Path("pic.png"));
  ASSERT_TRUE(png.Indexed);
  image::TIndexedImage resaved;
  resaved.Width = png.Rgba.Width, resaved.Height = png.Rgba.Height;
  resaved.BitDepth = png.Palette.size() <= 16 ? 4 : 8;
  resaved.Indices = png.Indices;
  resaved.Palette = png.Palette;
  std::vector<bool> used(png.Palette.size(), false);
  for (std::uint8_t i : png.Indices) used[i] = true;
  std::size_t unused = 0;
  for (std::size_t e = 0; e < used.size(); ++e)
    if (!used[e]) resaved.Palette[e] = 0xFFFFFFFFu, ++unused;
  if (unused == 0) return;
  dir.Write("resaved.png", image::EncodeIndexedPng(resaved));
  const TRun run = Timkit({"import", "resaved.png", "back.tim", "--like", path}, dir.Path());
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out.find("palette entr"), std::string::npos) << run.Out;
  const decode::TTimPicture back = ReadTim(testutil::ReadAll(dir.Path("back.tim")));
  EXPECT_EQ(back.Clut, original.Clut);
  EXPECT_EQ(back.Pixels, original.Pixels);
}

TEST(TimkitImportResaved, EntriesNoPixelUsesKeepTheirValue) {
  testutil::TTempFolder dir;
  timgen::TCardOptions card;
  card.Mode = 1;
  timgen::TTimImage tim = timgen::MakeTestCard(card);
  // Half the 256 entries unused, 0x0000 among them.
  for (std::uint8_t& index : tim.Pixels) index &= 0x7F;
  tim.Clut[200] = 0x0000;
  CheckResaved(dir.Write("card.tim", timgen::EncodeTim(tim)));
}

TEST(TimkitImportResaved, RealFiles) {
  const std::vector<std::string> real = RealTims();
  if (real.empty()) GTEST_SKIP() << "no folder " << REAL_TIM_DIR;
  for (const std::string& path : real)
    if (ReadTim(testutil::ReadAll(path)).Mode <= 1) CheckResaved(path);
}

#ifndef MORVIK_SANITIZED
// The largest picture any reader takes, onto a 15-bit original that size,
// in 256 MB of address space.
TEST(TimkitImport, LargestPictureInLittleMemory) {
  testutil::TTempFolder dir;
  timgen::TTimImage big;
  big.Flags = 2, big.PW = 4096, big.PH = 2048;
  big.Pixels.resize(std::size_t{4096} * 2048 * 2);
  for (std::size_t i = 0; i < big.Pixels.size(); ++i) big.Pixels[i] = static_cast<std::uint8_t>(i * 131 >> 7);
  dir.Write("big.tim", timgen::EncodeTim(big));
  ASSERT_EQ(Timkit({"convert", "big.tim", "big.png"}, dir.Path()).Status, 0);
  const std::string command = "ulimit -v 262144 && exec '" + std::string(TIMKIT_PATH) +
                              "' import big.png back.tim --like big.tim";
  const TRun run = testutil::RunProgram("/bin/bash", {"-c", command}, dir.Path());
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(testutil::ReadAll(dir.Path("back.tim")), testutil::ReadAll(dir.Path("big.tim")));
}
#endif

}  // namespace
