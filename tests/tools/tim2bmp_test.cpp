#include "tools/tim2bmp/Tim2Bmp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtl/Endian.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TestSupport.h"
#include "tools/timgen/TimGen.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Running the real program ---

using testutil::TRun;

TRun RunTool(const std::vector<std::string>& args, const std::string& cwd, rlim_t fileSizeLimit = RLIM_INFINITY) {
  return testutil::RunProgram(TIM2BMP_PATH, args, cwd, fileSizeLimit);
}

// --- Expected BMP files, written out from the format ---

// The low `bytes` bytes of v, little-endian.
void Put(Bytes& out, std::uint32_t v, int bytes) {
  std::uint8_t b[4];
  rtl::StoreLong(b, v);
  out.insert(out.end(), b, b + bytes);
}

// 256 entries of blue, green, red, 0; `entries` maps an index to its blue, green, red.
Bytes Palette(const std::map<int, Bytes>& entries) {
  Bytes table(1024, 0);
  for (const auto& [i, bgr] : entries) std::copy(bgr.begin(), bgr.end(), table.begin() + 4 * i);
  return table;
}

Bytes Bmp(int width, int height, int bitCount, const Bytes& palette, const Bytes& pixels) {
  Bytes out{'B', 'M'};
  const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(palette.size());
  Put(out, offset + static_cast<std::uint32_t>(pixels.size()), 4);  // file size
  Put(out, 0, 2);                                                    // reserved
  Put(out, 0, 2);
  Put(out, offset, 4);  // where the pixels start
  Put(out, 40, 4);
  Put(out, static_cast<std::uint32_t>(width), 4);
  Put(out, static_cast<std::uint32_t>(height), 4);
  Put(out, 1, 2);
  Put(out, static_cast<std::uint32_t>(bitCount), 2);
  for (int i = 0; i < 6; ++i) Put(out, 0, 4);  // compression, image size, resolutions, colours used
  out.insert(out.end(), palette.begin(), palette.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

timgen::TTimImage Tim(std::uint32_t flags, std::uint16_t pw, std::uint16_t ph, Bytes pixels,
                      std::vector<std::uint16_t> clut = {}) {
  timgen::TTimImage tim;
  tim.Flags = flags | (clut.empty() ? 0 : 8);
  tim.PW = pw;
  tim.PH = ph;
  tim.Pixels = std::move(pixels);
  tim.Clut = std::move(clut);
  tim.CW = static_cast<std::uint16_t>(tim.Clut.size());
  tim.CH = 1;
  return tim;
}

struct TBmpCase : testutil::TNamedCase {
  timgen::TTimImage Input;
  Bytes Expected;
};

class BmpFileTest : public ::testing::TestWithParam<TBmpCase> {};

TEST_P(BmpFileTest, WritesExactFile) {
  const TBmpCase& c = GetParam();
  testutil::TTempFolder folder;
  const std::string in = folder.Path("in.tim");
  timgen::WriteBytes(in, timgen::EncodeTim(c.Input));

  TRun run = RunTool({in, folder.Path("tool.bmp")}, folder.Path());
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(testutil::ReadAll(folder.Path("tool.bmp")), c.Expected);

  ASSERT_EQ(tim2bmp::ConvertFile(in, folder.Path("lib.bmp")), decode::TReadResult::Loaded);
  EXPECT_EQ(testutil::ReadAll(folder.Path("lib.bmp")), c.Expected);
  EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"in.tim", "lib.bmp", "tool.bmp"}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BmpFileTest,
    ::testing::Values(
        // 4 x 2 through 16 colours: black, red, green, blue, white; entries
        // the file does not carry are black
        TBmpCase{{"FourBit"},
                 Tim(0, 1, 2, {0x10, 0x32, 0x04, 0x40}, {0x0000, 0x001F, 0x03E0, 0x7C00, 0x7FFF}),
                 Bmp(4, 2, 8,
                     Palette({{1, {0x00, 0x00, 0xFF}}, {2, {0x00, 0xFF, 0x00}}, {3, {0xFF, 0x00, 0x00}},
                              {4, {0xFF, 0xFF, 0xFF}}}),
                     {4, 0, 0, 4, 0, 1, 2, 3})},
        // 2 x 2 through three colours at level 16 (132); rows padded to 4
        TBmpCase{{"EightBit"},
                 Tim(1, 1, 2, {0, 1, 2, 255}, {0x0010, 0x0200, 0x4000}),
                 Bmp(2, 2, 8, Palette({{0, {0x00, 0x00, 0x84}}, {1, {0x00, 0x84, 0x00}}, {2, {0x84, 0x00, 0x00}}}),
                     {2, 255, 0, 0, 0, 1, 0, 0})},
        // 2 x 2 direct: 0x001F is red, stored 00 00 FF; bit 15 alone is black
        TBmpCase{{"FifteenBit"},
                 Tim(2, 2, 2, {0x1F, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0xE0, 0x03}),
                 Bmp(2, 2, 24, {},
                     {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0, 0,
                      0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0})},
        // 3 x 2 with PW = 5: file rows are 10 bytes, the tenth (EE) belongs to no pixel
        TBmpCase{{"TwentyFourBit"},
                 Tim(3, 5, 2, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xEE,
                               0x11, 0x21, 0x31, 0x41, 0x51, 0x61, 0x71, 0x81, 0x91, 0xEE}),
                 Bmp(3, 2, 24, {},
                     {0x31, 0x21, 0x11, 0x61, 0x51, 0x41, 0x91, 0x81, 0x71, 0, 0, 0,
                      0x30, 0x20, 0x10, 0x60, 0x50, 0x40, 0x90, 0x80, 0x70, 0, 0, 0})}),
    testutil::TCaseName());

// --- Pictures as large as the frame buffer ---

class LargePictureTest : public ::testing::TestWithParam<int> {};

TEST_P(LargePictureTest, TwentyFourBitPictureWrittenWhole) {
  timgen::TCardOptions card;
  card.Mode = 3;
  card.Width = 640;
  card.Height = GetParam();
  testutil::TTempFolder folder;
  timgen::WriteBytes(folder.Path("in.tim"), timgen::EncodeTim(timgen::MakeTestCard(card)));
  TRun run = RunTool({folder.Path("in.tim"), folder.Path("out.bmp")}, folder.Path());
  ASSERT_EQ(run.Status, 0) << run.Err;

  const Bytes bmp = testutil::ReadAll(folder.Path("out.bmp"));
  const std::size_t rowBytes = 640 * 3;
  ASSERT_EQ(bmp.size(), 14 + 40 + rowBytes * card.Height);
  ASSERT_EQ(rtl::LoadLong(&bmp[22]), static_cast<std::uint32_t>(card.Height));
  // Bottom row first: the picture's last row opens the pixel array.
  for (int y = card.Height - 1; y >= 0; --y) {
    const std::uint8_t* row = &bmp[14 + 40 + rowBytes * static_cast<std::size_t>(card.Height - 1 - y)];
    for (int x = 0; x < 640; ++x) {
      const timgen::TRgb c = timgen::CardPixel(card, x, y);
      ASSERT_EQ((Bytes{row[3 * x], row[3 * x + 1], row[3 * x + 2]}), (Bytes{c.B, c.G, c.R}))
          << "pixel (" << x << ", " << y << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Heights, LargePictureTest, ::testing::Values(480, 512));

// A picture larger than the viewer's store is drawn as the viewer draws it,
// black where the store ends, and standard error says which rows.
struct TStoreCase : testutil::TNamedCase {
  std::uint16_t PW, PH;
  std::string Warning;  // after "tim2bmp: FILE: "; empty for none
};

class StoreShortfallTest : public ::testing::TestWithParam<TStoreCase> {};

TEST_P(StoreShortfallTest, RowsPastTheStoreAreNamed) {
  const TStoreCase& c = GetParam();
  testutil::TTempFolder folder;
  timgen::WriteBytes(folder.Path("in.tim"),
                     timgen::EncodeTim(Tim(2, c.PW, c.PH, Bytes(std::size_t{c.PW} * c.PH * 2, 0xFF))));
  const TRun run = RunTool({"in.tim", "out.bmp"}, folder.Path());
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err, c.Warning.empty() ? "" : "tim2bmp: in.tim: " + c.Warning + "\n");
  // The last row wholly in the store is drawn, the first wholly past it black.
  const Bytes bmp = testutil::ReadAll(folder.Path("out.bmp"));
  ASSERT_EQ(bmp.size(), 54 + std::size_t{c.PW} * 3 * c.PH);
  const auto pixel = [&](unsigned y) { return bmp[54 + std::size_t{c.PH - 1 - y} * c.PW * 3]; };
  const std::size_t stride = std::size_t{c.PW} * 2;
  const unsigned whole = static_cast<unsigned>(std::min<std::size_t>(c.PH, decode::PixelStoreSize / stride));
  const unsigned black = static_cast<unsigned>((decode::PixelStoreSize + stride - 1) / stride);
  EXPECT_NE(pixel(whole - 1), 0);
  if (black < c.PH) {
    EXPECT_EQ(pixel(black), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StoreShortfallTest,
    ::testing::Values(
        // A real 15-bit tileset's size
        TStoreCase{{"Tileset"}, 544, 1200,
                   "its 1200 rows take 1305600 bytes, more than the viewer's store of 1048580: rows 964 to 1199 "
                   "(from 0) are drawn black, and row 963 is black after its first 836 bytes, as in the viewer"},
        // The whole frame buffer fits
        TStoreCase{{"FrameBuffer"}, 1024, 512, ""},
        // One row more does not
        TStoreCase{{"OneRowMore"}, 1024, 513,
                   "its 513 rows take 1050624 bytes, more than the viewer's store of 1048580: row 512 is black "
                   "after its first 4 bytes, as in the viewer"}),
    testutil::TCaseName());

// --- Failures: the message, the exit status, and nothing left behind ---

class Tim2BmpErrorTest : public ::testing::Test {
protected:
  void SetUp() override {
    timgen::WriteBytes(Folder.Path("in.tim"), timgen::EncodeTim(Tim(2, 64, 64, Bytes(64 * 64 * 2, 0x1F))));
    timgen::WriteBytes(Folder.Path("huge.tim"), timgen::EncodeTim(Tim(2, 0xFFFF, 0xFFFF, {})));
    Folder.Write("picture.bmp", {'B', 'M', 0x3E, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0});
    Folder.Write("old.bmp", OldContents);
    mkdir(Folder.Path("sub").c_str(), 0755);
    Before = Folder.Entries();
  }

  // Runs the program, checks the message and the status, and that the
  // folder holds what it held before, old.bmp untouched.
  void ExpectFailure(const std::vector<std::string>& args, const std::string& message, int status = 1,
                     rlim_t fileSizeLimit = RLIM_INFINITY) {
    TRun run = RunTool(args, Folder.Path(), fileSizeLimit);
    EXPECT_EQ(run.Err, message);
    EXPECT_EQ(run.Status, status);
    EXPECT_EQ(Folder.Entries(), Before) << "a file was left behind";
    EXPECT_EQ(testutil::ReadAll(Folder.Path("old.bmp")), OldContents);
    EXPECT_TRUE(std::filesystem::is_empty(Folder.Path("sub")));
  }

  std::string P(const std::string& name) const { return Folder.Path(name); }

  testutil::TTempFolder Folder;
  const Bytes OldContents{'o', 'l', 'd'};
  std::vector<std::string> Before;
};

TEST_F(Tim2BmpErrorTest, WrongArgumentCount) {
  const std::string usage = "usage: tim2bmp IN.tim OUT.bmp\n";
  ExpectFailure({}, usage, tim2bmp::ExitUsage);
  ExpectFailure({P("in.tim")}, usage, tim2bmp::ExitUsage);
  ExpectFailure({P("in.tim"), P("old.bmp"), P("x.bmp")}, usage, tim2bmp::ExitUsage);
}

TEST_F(Tim2BmpErrorTest, NotATimFile) {
  ExpectFailure({P("picture.bmp"), P("old.bmp")}, "tim2bmp: " + P("picture.bmp") + ": NOT TIMFILE!.\n");
}

TEST_F(Tim2BmpErrorTest, UnreadableInput) {
  ExpectFailure({P("missing.tim"), P("old.bmp")}, "tim2bmp: " + P("missing.tim") + ": ﾌｧｲﾙが見つかりません.\n");
  ExpectFailure({P("nofolder/a.tim"), P("old.bmp")}, "tim2bmp: " + P("nofolder/a.tim") + ": 不正なﾌｧｲﾙ名です.\n");
  ExpectFailure({P("sub"), P("old.bmp")}, "tim2bmp: " + P("sub") + ": ﾌｧｲﾙへのｱｸｾｽが拒否されました.\n");
}

TEST_F(Tim2BmpErrorTest, FifoWithoutWriterIsNotATimFile) {
  ASSERT_EQ(mkfifo(P("fifo.tim").c_str(), 0600), 0);
  Before = Folder.Entries();
  ExpectFailure({P("fifo.tim"), P("old.bmp")}, "tim2bmp: " + P("fifo.tim") + ": NOT TIMFILE!.\n");
}

TEST_F(Tim2BmpErrorTest, NoPictureIsRefused) {
  // A palette bank, and headers of a 0 x 0 picture: a 0 x 0 BMP opens nowhere.
  timgen::TTimImage bank = Tim(0, 0, 0, {}, std::vector<std::uint16_t>(16, 0x7FFF));
  timgen::WriteBytes(P("bank.tim"), timgen::EncodeTim(bank));
  timgen::WriteBytes(P("empty.tim"), timgen::EncodeTim(Tim(2, 0, 0, {})));
  Before = Folder.Entries();
  ExpectFailure({P("bank.tim"), P("old.bmp")},
                "tim2bmp: " + P("bank.tim") + ": 0 x 0 pixels: no picture to write, only palettes; nothing written.\n");
  ExpectFailure({P("empty.tim"), P("old.bmp")},
                "tim2bmp: " + P("empty.tim") + ": 0 x 0 pixels: no picture to write; nothing written.\n");
}

TEST_F(Tim2BmpErrorTest, HostileSizeRunsOutOfMemory) {
  ExpectFailure({P("huge.tim"), P("old.bmp")}, "tim2bmp: " + P("huge.tim") + ": ﾒﾓﾘが足りません.\n");
}

TEST_F(Tim2BmpErrorTest, OutputInMissingFolder) {
  ExpectFailure({P("in.tim"), P("nofolder/out.bmp")}, "tim2bmp: ﾌｧｲﾙ " + P("nofolder/out.bmp") + " を作成できません.\n");
}

TEST_F(Tim2BmpErrorTest, OutputIsAFolder) {
  // The temporary file is written beside it, then the rename fails.
  ExpectFailure({P("in.tim"), P("sub")}, "tim2bmp: ﾌｧｲﾙ " + P("sub") + " を作成できません.\n");
}

TEST_F(Tim2BmpErrorTest, WriteFailureKeepsOldOutput) {
  // The 12 kB picture cannot be written under a 1 kB file size limit.
  ExpectFailure({P("in.tim"), P("old.bmp")}, "tim2bmp: ﾌｧｲﾙ " + P("old.bmp") + " を作成できません.\n", 1, 1024);
  ExpectFailure({P("in.tim"), "old.bmp"}, "tim2bmp: ﾌｧｲﾙ old.bmp を作成できません.\n", 1, 1024);
}

// --- Success ---

// The mode the user gave OUT stays: a private picture stays private.
TEST(Tim2BmpTest, ReplacesExistingOutputKeepingItsMode) {
  testutil::TTempFolder folder;
  timgen::WriteBytes(folder.Path("in.tim"), timgen::EncodeTim(Tim(2, 1, 1, {0x1F, 0x00})));
  folder.Write("out.bmp", Bytes(5000, 'x'));
  chmod(folder.Path("out.bmp").c_str(), 0600);
  // A relative OUT: the temporary goes beside it in the current folder.
  TRun run = RunTool({"in.tim", "out.bmp"}, folder.Path());
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(testutil::ReadAll(folder.Path("out.bmp")), Bmp(1, 1, 24, {}, {0x00, 0x00, 0xFF, 0}));
  EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"in.tim", "out.bmp"}));
  struct stat st {};
  ASSERT_EQ(stat(folder.Path("out.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new OUT has the mode a plainly made file has.
  ASSERT_EQ(RunTool({"in.tim", "new.bmp"}, folder.Path()).Status, 0);
  ASSERT_EQ(stat(folder.Path("new.bmp").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Tim2BmpTest, EachFileConvertedOnItsOwn) {
  // The viewer keeps a palette from file to file; the converter does not.
  testutil::TTempFolder folder;
  timgen::WriteBytes(folder.Path("clut.tim"), timgen::EncodeTim(Tim(1, 1, 1, {0, 0}, {0x7FFF})));
  timgen::WriteBytes(folder.Path("plain.tim"), timgen::EncodeTim(Tim(1, 1, 1, {0, 0})));
  ASSERT_EQ(tim2bmp::ConvertFile(folder.Path("clut.tim"), folder.Path("a.bmp")), decode::TReadResult::Loaded);
  ASSERT_EQ(tim2bmp::ConvertFile(folder.Path("plain.tim"), folder.Path("b.bmp")), decode::TReadResult::Loaded);
  EXPECT_EQ(testutil::ReadAll(folder.Path("a.bmp")), Bmp(2, 1, 8, Palette({{0, {0xFF, 0xFF, 0xFF}}}), {0, 0, 0, 0}));
  EXPECT_EQ(testutil::ReadAll(folder.Path("b.bmp")), Bmp(2, 1, 8, Palette({}), {0, 0, 0, 0}));
}

TEST(Tim2BmpTest, RunReportsToTheGivenStream) {
  testutil::TTempFolder folder;
  folder.Write("x.tim", {0x11, 0x00});
  std::ostringstream err;
  EXPECT_EQ(tim2bmp::Run({folder.Path("x.tim"), folder.Path("x.bmp")}, err), tim2bmp::ExitFailure);
  EXPECT_EQ(err.str(), "tim2bmp: " + folder.Path("x.tim") + ": NOT TIMFILE!.\n");
  std::ostringstream ok;
  timgen::WriteBytes(folder.Path("y.tim"), timgen::EncodeTim(Tim(2, 1, 1, {0x1F, 0x00})));
  EXPECT_EQ(tim2bmp::Run({folder.Path("y.tim"), folder.Path("y.bmp")}, ok), 0);
  EXPECT_EQ(ok.str(), "");
}

}  // namespace
