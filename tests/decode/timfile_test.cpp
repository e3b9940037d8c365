#include "decode/TimFile.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/Bitmap.h"
#include "rtl/SysUtils.h"
#include "tests/decode/DecodeSupport.h"

namespace {

using decode::TReadResult;
using testutil::Picture;
using Bytes = std::vector<std::uint8_t>;

Bytes Encode(const timgen::TTimImage& tim) { return timgen::EncodeTim(tim); }

class ReaderTest : public ::testing::Test {
protected:
  TReadResult Read(const Bytes& bytes, const std::string& name = "in.tim") {
    return decode::ReadTimFile(Folder.Write(name, bytes), Guarded->State);
  }
  TReadResult Read(const timgen::TTimImage& tim, const std::string& name = "in.tim") { return Read(Encode(tim), name); }
  decode::TImageState& State() { return Guarded->State; }

  testutil::TTempFolder Folder;
  // Filled with a pattern, so that "changed nothing" and "set to 0" both show.
  std::unique_ptr<testutil::TGuardedState> Guarded = std::make_unique<testutil::TGuardedState>(0x5A);
};

// --- One file into a patterned record: result and header values ---

struct TReaderCase : testutil::TNamedCase {
  std::function<Bytes()> File;
  TReadResult Result;
  // Expected on Loaded:
  int Mode = 0, PicWidth = 0, PicHeight = 0;
  std::uint16_t PX = 0, PY = 0, PW = 0, PH = 0;
};

class ReaderCaseTest : public ReaderTest, public ::testing::WithParamInterface<TReaderCase> {};

TEST_P(ReaderCaseTest, ReadsHeader) {
  const TReaderCase& c = GetParam();
  auto before = std::make_unique<decode::TImageState>(State());
  ASSERT_EQ(Read(c.File()), c.Result);
  if (c.Result == TReadResult::NotTim) {
    EXPECT_EQ(std::memcmp(before.get(), &State(), sizeof State()), 0) << "NotTim must change nothing";
    return;
  }
  EXPECT_EQ(State().PixelMode, c.Mode);
  EXPECT_EQ(State().PicWidth, c.PicWidth);
  EXPECT_EQ(State().PicHeight, c.PicHeight);
  EXPECT_EQ(State().PX, c.PX);
  EXPECT_EQ(State().PY, c.PY);
  EXPECT_EQ(State().PW, c.PW);
  EXPECT_EQ(State().PH, c.PH);
  EXPECT_TRUE(Guarded->GuardIntact());
}

// A valid file with one header field changed.
Bytes WithBytes(timgen::TTimImage tim, std::size_t offset, Bytes patch) {
  Bytes b = Encode(tim);
  std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  return b;
}

// Header values only matter here; a little pixel data stands for the rest.
timgen::TTimImage Placed(std::uint32_t flags, std::uint16_t pw, std::uint16_t ph) {
  timgen::TTimImage tim = Picture(flags, pw, ph, Bytes(8, 0x33));
  tim.PX = 640;
  tim.PY = 256;
  return tim;
}

constexpr TReadResult Loaded = TReadResult::Loaded;
constexpr TReadResult NotTim = TReadResult::NotTim;

INSTANTIATE_TEST_SUITE_P(
    Files, ReaderCaseTest,
    ::testing::Values(
        // Identifier: only the first 16-bit word counts
        TReaderCase{{"IdentifierThenFFFF"}, [] { return WithBytes(Placed(2, 4, 2), 2, {0xFF, 0xFF}); }, Loaded,
                    2, 4, 2, 640, 256, 4, 2},
        TReaderCase{{"Identifier11"}, [] { return WithBytes(Placed(2, 4, 2), 0, {0x11}); }, NotTim},
        TReaderCase{{"IdentifierHighByteSet"}, [] { return WithBytes(Placed(2, 4, 2), 1, {0x01}); }, NotTim},
        TReaderCase{{"BmpFile"}, [] { return Bytes{'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0}; }, NotTim},
        // Short files: under 2 bytes is not a TIM; the bare identifier loads with every header value 0
        TReaderCase{{"Empty"}, [] { return Bytes{}; }, NotTim},
        TReaderCase{{"OneByte"}, [] { return Bytes{0x10}; }, NotTim},
        TReaderCase{{"IdentifierOnly"}, [] { return Bytes{0x10, 0x00}; }, Loaded, 0, 0, 0, 0, 0, 0, 0},
        // The pixel header cut after PX: the missing fields are 0, not bytes of an earlier read
        // (the 12-byte probe read had put 0C 00 at the place of PW)
        TReaderCase{{"PixelHeaderCutShort"}, [] { return Bytes{0x10, 0, 0, 0, 2, 0, 0, 0, 0x0C, 0, 0, 0, 5, 0}; },
                    Loaded, 2, 0, 0, 5, 0, 0, 0},
        // Flags: bits 0-1 are the mode, bit 3 the CLUT; the rest, bit 2 and bits 16-31 included, are ignored
        TReaderCase{{"Bit2AloneIsMode0"}, [] { return Encode(Placed(4, 2, 3)); }, Loaded, 0, 8, 3, 640, 256, 2, 3},
        TReaderCase{{"HighFlagBitsIgnored"}, [] { return Encode(Placed(0xFFF70003, 6, 2)); }, Loaded,
                    3, 4, 2, 640, 256, 6, 2},
        // PicWidth from PW
        TReaderCase{{"Mode0Pw64"}, [] { return Encode(Placed(0, 64, 4)); }, Loaded, 0, 256, 4, 640, 256, 64, 4},
        TReaderCase{{"Mode1Pw128"}, [] { return Encode(Placed(1, 128, 4)); }, Loaded, 1, 256, 4, 640, 256, 128, 4},
        TReaderCase{{"Mode2Pw30"}, [] { return Encode(Placed(2, 30, 4)); }, Loaded, 2, 30, 4, 640, 256, 30, 4},
        TReaderCase{{"Mode3Pw3"}, [] { return Encode(Placed(3, 3, 1)); }, Loaded, 3, 2, 1, 640, 256, 3, 1},
        TReaderCase{{"Mode3Pw5"}, [] { return Encode(Placed(3, 5, 1)); }, Loaded, 3, 3, 1, 640, 256, 5, 1},
        TReaderCase{{"Mode3Pw480"}, [] { return Encode(Placed(3, 480, 2)); }, Loaded, 3, 320, 2, 640, 256, 480, 2},
        // Largest header values: the reader takes them as they are
        TReaderCase{{"HugeHeader"}, [] { return Encode(Placed(2, 0xFFFF, 0xFFFF)); }, Loaded,
                    2, 65535, 65535, 640, 256, 0xFFFF, 0xFFFF}),
    testutil::TCaseName());

// --- What one load leaves for the next ---

timgen::TTimImage WithClut(std::uint32_t flags, std::uint16_t pw, std::uint16_t ph, std::vector<std::uint16_t> clut,
                           std::uint16_t cw, std::uint16_t ch) {
  timgen::TTimImage tim = Picture(flags | 8, pw, ph, Bytes(std::size_t{pw} * 2 * ph, 0x21));
  tim.Clut = std::move(clut);
  tim.CX = 16;
  tim.CY = 480;
  tim.CW = cw;
  tim.CH = ch;
  return tim;
}

std::vector<std::uint16_t> Colours(std::size_t count, std::uint16_t first) {
  std::vector<std::uint16_t> c(count);
  for (std::size_t i = 0; i < count; ++i) c[i] = static_cast<std::uint16_t>(first + i);
  return c;
}

TEST_F(ReaderTest, FileWithoutClutKeepsPaletteAndClutHeader) {
  ASSERT_EQ(Read(WithClut(0, 4, 4, Colours(16, 0x1000), 16, 1), "a.tim"), TReadResult::Loaded);
  std::vector<std::uint16_t> palette(State().Clut, State().Clut + 256);

  timgen::TTimImage plain = Picture(0, 8, 2, Bytes(32, 0x44));
  plain.PX = 100;
  ASSERT_EQ(Read(plain, "b.tim"), TReadResult::Loaded);
  EXPECT_EQ(std::vector<std::uint16_t>(State().Clut, State().Clut + 256), palette);
  EXPECT_EQ(State().CX, 16);
  EXPECT_EQ(State().CY, 480);
  EXPECT_EQ(State().CW, 16);
  EXPECT_EQ(State().CH, 1);
  // ... while the pixel block's values are the new file's
  EXPECT_EQ(State().PX, 100);
  EXPECT_EQ(State().PicWidth, 32);
  EXPECT_EQ(State().PixelStore[0], 0x44);
}

TEST_F(ReaderTest, SixteenColoursReplaceEntries0To15Only) {
  ASSERT_EQ(Read(WithClut(1, 4, 4, Colours(256, 0x0100), 256, 1), "a.tim"), TReadResult::Loaded);
  ASSERT_EQ(Read(WithClut(1, 4, 4, Colours(16, 0x7000), 16, 1), "b.tim"), TReadResult::Loaded);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(State().Clut[i], i < 16 ? 0x7000 + i : 0x0100 + i) << "entry " << i;
  EXPECT_EQ(State().CW, 16);
}

TEST_F(ReaderTest, OddLengthClutReplacesOnlyTheLowByteOfItsLastEntry) {
  ASSERT_EQ(Read(WithClut(1, 4, 4, Colours(256, 0x1100), 256, 1), "a.tim"), TReadResult::Loaded);
  // Five colour bytes: entries 0 and 1 whole, then the low byte of entry 2.
  timgen::TTimImage tim = WithClut(1, 2, 1, {0xA1B2, 0xC3D4, 0xE5F6}, 3, 1);
  tim.ClutLength = 12 + 5;
  Bytes file = Encode(tim);
  file.erase(file.begin() + 8 + 12 + 5);  // the high byte of entry 2
  ASSERT_EQ(Read(file, "b.tim"), TReadResult::Loaded);
  EXPECT_EQ(State().Clut[0], 0xA1B2);
  EXPECT_EQ(State().Clut[1], 0xC3D4);
  EXPECT_EQ(State().Clut[2], 0x11F6) << "the high byte keeps the earlier colour's";
  for (int i = 3; i < 256; ++i) EXPECT_EQ(State().Clut[i], 0x1100 + i) << "entry " << i;
  // The pixel block is found right after the odd-length block.
  EXPECT_EQ(State().PW, 2);
  EXPECT_EQ(State().PixelStore[0], 0x21);
}

TEST_F(ReaderTest, ClutOf512ColoursFillsTableAndPixelBlockFollows) {
  timgen::TTimImage tim = WithClut(1, 2, 1, Colours(512, 0x2000), 256, 2);
  tim.Pixels = {1, 2, 3, 4};
  tim.PX = 320;
  tim.PH = 1;
  ASSERT_EQ(Read(tim), TReadResult::Loaded);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(State().Clut[i], 0x2000 + i) << "entry " << i;
  EXPECT_EQ(State().CH, 2);
  EXPECT_EQ(State().PX, 320);
  EXPECT_EQ(State().PW, 2);
  EXPECT_EQ(State().PicWidth, 4);
  EXPECT_EQ(Bytes(State().PixelStore, State().PixelStore + 5), (Bytes{1, 2, 3, 4, 0x5A}));
}

TEST_F(ReaderTest, ClutHeaderMissingReadsAsZero) {
  // Flags announce a CLUT, but the file ends after them.
  ASSERT_EQ(Read(Bytes{0x10, 0, 0, 0, 0x09, 0, 0, 0}), TReadResult::Loaded);
  EXPECT_EQ(State().PixelMode, 1);
  EXPECT_EQ(State().CX, 0);
  EXPECT_EQ(State().CY, 0);
  EXPECT_EQ(State().CW, 0);
  EXPECT_EQ(State().CH, 0);
  EXPECT_EQ(State().Clut[0], 0x5A5A);  // no colour was read
  EXPECT_EQ(State().PW, 0);
}

TEST_F(ReaderTest, ShortPixelBlockKeepsEarlierBytes) {
  ASSERT_EQ(Read(Picture(1, 8, 4, Bytes(64, 0x11)), "full.tim"), TReadResult::Loaded);

  // A block that says it is short, and one that claims 64 bytes in a file that ends after 10.
  timgen::TTimImage honest = Picture(1, 8, 4, Bytes(10, 0x22));
  timgen::TTimImage cut = Picture(1, 8, 4, Bytes(10, 0x33));
  cut.PixelLength = 12 + 64;
  for (const auto& [tim, fill] : {std::pair{honest, 0x22}, std::pair{cut, 0x33}}) {
    ASSERT_EQ(Read(tim, "short.tim"), TReadResult::Loaded);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(State().PixelStore[i], i < 10 ? fill : 0x11) << "byte " << i;
  }
  // The kept bytes are drawn as they stand: the bottom output row is source row 3.
  decode::TDib dib = decode::BuildBitmap(State());
  EXPECT_EQ(Bytes(dib.Pixels.get(), dib.Pixels.get() + 16), Bytes(16, 0x11));
  EXPECT_EQ(Bytes(dib.Pixels.get() + 48, dib.Pixels.get() + 64),
            (Bytes{0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));
}

TEST_F(ReaderTest, BytesAfterPixelBlockAreNotRead) {
  Bytes file = Encode(Picture(2, 2, 1, {1, 2, 3, 4}));
  file.insert(file.end(), 100, 0xEE);
  ASSERT_EQ(Read(file), TReadResult::Loaded);
  EXPECT_EQ(Bytes(State().PixelStore, State().PixelStore + 6), (Bytes{1, 2, 3, 4, 0x5A, 0x5A}));
}

// --- Lying block lengths ---

TEST_F(ReaderTest, PixelBlockLongerThanStoreFillsItAndNoMore) {
  Bytes data(decode::PixelStoreSize + 1000, 0x77);
  for (std::uint32_t length : {std::uint32_t(12 + data.size()), 0xFFFFFFFFu}) {
    timgen::TTimImage tim = Picture(2, 1024, 512, data);
    tim.PixelLength = length;
    ASSERT_EQ(Read(tim), TReadResult::Loaded) << length;
    EXPECT_EQ(State().PixelStore[0], 0x77);
    EXPECT_EQ(State().PixelStore[decode::PixelStoreSize - 1], 0x77);
    EXPECT_TRUE(Guarded->GuardIntact()) << "written past PixelStore with length " << length;
  }
}

TEST_F(ReaderTest, PixelBlockLengthBelow12ReadsNoData) {
  for (std::uint32_t length : {0u, 4u, 11u, 12u}) {
    timgen::TTimImage tim = Picture(2, 2, 1, {1, 2, 3, 4});
    tim.PixelLength = length;
    ASSERT_EQ(Read(tim), TReadResult::Loaded) << length;
    EXPECT_EQ(State().PW, 2) << length;
    EXPECT_EQ(State().PixelStore[0], 0x5A) << "data read with block length " << length;
  }
}

TEST_F(ReaderTest, ClutLengthBelow12ReadsNoColours) {
  // The pixel block header comes right after the CLUT block's header.
  timgen::TTimImage tim = WithClut(1, 3, 2, {}, 256, 1);
  tim.ClutLength = 5;
  ASSERT_EQ(Read(tim), TReadResult::Loaded);
  EXPECT_EQ(State().Clut[0], 0x5A5A);
  EXPECT_EQ(State().CW, 256);
  EXPECT_EQ(State().PW, 3);
  EXPECT_EQ(State().PH, 2);
  EXPECT_EQ(State().PixelStore[0], 0x21);
}

TEST_F(ReaderTest, ClutLongerThanFileFillsWhatIsThere) {
  timgen::TTimImage tim = WithClut(1, 3, 2, Colours(300, 0x0300), 256, 1);
  tim.ClutLength = 0xFFFFFFFF;
  Bytes file = Encode(tim);
  file.resize(8 + 12 + 2 * 300);  // the file ends inside the CLUT block
  ASSERT_EQ(Read(file), TReadResult::Loaded);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(State().Clut[i], 0x0300 + i) << "entry " << i;
  // Nothing is left for the pixel block: its header reads as 0.
  EXPECT_EQ(State().PW, 0);
  EXPECT_EQ(State().PH, 0);
  EXPECT_EQ(State().PixelStore[0], 0x5A);
  EXPECT_TRUE(Guarded->GuardIntact());
}

// --- Failures of the file system ---

TEST_F(ReaderTest, UnreadableFilesRaiseIOErrors) {
  auto before = std::make_unique<decode::TImageState>(State());
  struct {
    std::string Path;
    int Code;
  } cases[] = {{Folder.Path("missing.tim"), 2}, {Folder.Path("missing/a.tim"), 3}, {Folder.Path(), 5}};
  for (const auto& c : cases) {
    try {
      decode::ReadTimFile(c.Path, State());
      ADD_FAILURE() << c.Path << " was read";
    } catch (const rtl::EInOutError& e) {
      EXPECT_EQ(e.ErrorCode, c.Code) << c.Path;
      EXPECT_EQ(e.Message(), rtl::IOErrorMessage(c.Code));
    }
  }
  EXPECT_EQ(std::memcmp(before.get(), &State(), sizeof State()), 0);
}

// --- The viewer's own record ---

class ImageStateTest : public ::testing::Test {
protected:
  void SetUp() override { std::memset(&decode::ImageState, 0, sizeof decode::ImageState); }
  void TearDown() override { std::memset(&decode::ImageState, 0, sizeof decode::ImageState); }
  testutil::TTempFolder Folder;
};

TEST_F(ImageStateTest, LoadsIntoTheSharedRecordByDefault) {
  std::string path = testutil::WriteTim(Folder, "a.tim", Picture(2, 3, 2, Bytes(12, 0x1F)));
  ASSERT_EQ(decode::ReadTimFile(path), TReadResult::Loaded);
  EXPECT_EQ(decode::ImageState.PicWidth, 3);
  EXPECT_EQ(decode::ImageState.PicHeight, 2);
  decode::TDib dib = decode::BuildBitmap();
  EXPECT_EQ(dib.Width, 3);
  EXPECT_EQ(dib.Height, 2);
}

}  // namespace
