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
                      0x30, 0x20, 0x10, 0x60, 0x50, 0x40, 0x90, 0x80, 0x70, 0, 0, 0})},
        // A 0 x 0 picture: headers and no pixels
        TBmpCase{{"Empty"}, Tim(2, 0, 0, {}), Bmp(0, 0, 24, {}, {})}),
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
  ExpectFailure({P("picture.bmp"), P("old.bmp")}, "NOT TIMFILE!.\n");
}

TEST_F(Tim2BmpErrorTest, UnreadableInput) {
  ExpectFailure({P("missing.tim"), P("old.bmp")}, "ﾌｧｲﾙが見つかりません.\n");
  ExpectFailure({P("nofolder/a.tim"), P("old.bmp")}, "不正なﾌｧｲﾙ名です.\n");
  ExpectFailure({P("sub"), P("old.bmp")}, "ﾌｧｲﾙへのｱｸｾｽが拒否されました.\n");
}

TEST_F(Tim2BmpErrorTest, FifoWithoutWriterIsNotATimFile) {
  ASSERT_EQ(mkfifo(P("fifo.tim").c_str(), 0600), 0);
  Before = Folder.Entries();
  ExpectFailure({P("fifo.tim"), P("old.bmp")}, "NOT TIMFILE!.\n");
}

TEST_F(Tim2BmpErrorTest, HostileSizeRunsOutOfMemory) {
  ExpectFailure({P("huge.tim"), P("old.bmp")}, "ﾒﾓﾘが足りません.\n");
}

TEST_F(Tim2BmpErrorTest, OutputInMissingFolder) {
  ExpectFailure({P("in.tim"), P("nofolder/out.bmp")}, "ﾌｧｲﾙ " + P("nofolder/out.bmp") + " を作成できません.\n");
}

TEST_F(Tim2BmpErrorTest, OutputIsAFolder) {
  // The temporary file is written beside it, then the rename fails.
  ExpectFailure({P("in.tim"), P("sub")}, "ﾌｧｲﾙ " + P("sub") + " を作成できません.\n");
}

TEST_F(Tim2BmpErrorTest, WriteFailureKeepsOldOutput) {
  // The 12 kB picture cannot be written under a 1 kB file size limit.
  ExpectFailure({P("in.tim"), P("old.bmp")}, "ﾌｧｲﾙ " + P("old.bmp") + " を作成できません.\n", 1, 1024);
  ExpectFailure({P("in.tim"), "old.bmp"}, "ﾌｧｲﾙ old.bmp を作成できません.\n", 1, 1024);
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
  EXPECT_EQ(err.str(), "NOT TIMFILE!.\n");
  std::ostringstream ok;
  folder.Write("y.tim", {0x10, 0x00});
  EXPECT_EQ(tim2bmp::Run({folder.Path("y.tim"), folder.Path("y.bmp")}, ok), 0);
  EXPECT_EQ(ok.str(), "");
}

}  // namespace
