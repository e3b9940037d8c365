// timkit vram and timkit palette as a user runs them: the frame buffer's
// picture read back through the PNG library and compared pixel for pixel
// with what the console would hold, its JSON, palettes read back by a
// parser of the GIMP and JASC-PAL layouts, messages and exit codes.
#include <spng.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/DiscImages.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TimFixtures.h"
#include "tools/timgen/TimGen.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testutil::TRun;

// R | G << 8 | B << 16, and A << 24 where a test looks at alpha.
using TColour = std::uint32_t;

// Five bits widen to eight by 8.22 a level, with 50 added so the division by 100 rounds to
// nearest: 1 gives 872 / 100 = 8, 16 gives 132, and 31 gives 25532 / 100 = 255, so full level
// reaches full brightness exactly. Only 0 to 31 is meant to come in.
int Scale5(int v) { return (v * 822 + 50) / 100; }

// A 16-bit colour as the tools show it, opaque.
TColour Shown(std::uint16_t c) {
  // Red is in the low five bits, green in the next, blue above them. Bit 15 is dropped, so 0x801F
  // and 0x001F both give 0x0000FF, full red; tests that care about bit 15 look at alpha or at the
  // raw value instead.
  return Scale5(c & 31) | Scale5((c >> 5) & 31) << 8 | Scale5((c >> 10) & 31) << 16;
}

// These follow TColour's order with red in the low byte, so Cyan is 0xFFFF00 (blue and green full,
// red none) and not the yellow that web notation would make of it.
constexpr TColour Magenta = 0xFF00FF, Cyan = 0xFFFF00, White = 0xFFFFFF, Grey = 0xCCCCCC;

// A PNG decoded to RGBA.
struct TPicture {
  // Both stay 0 when decoding failed, so a test that asserts the size first stops there and never
  // reaches At with an empty Rgba.
  unsigned Width = 0, Height = 0;
  Bytes Rgba;
  TColour At(unsigned x, unsigned y) const {
    // at() throws when the pixel lies past the end of the data, which also catches an empty
    // picture. An x of Width or more on an upper row is not caught: it reads on into the next row,
    // so callers keep x below Width.
    const std::uint8_t* p = &Rgba.at((std::size_t{y} * Width + x) * 4);
    return p[0] | p[1] << 8 | p[2] << 16;
  }
  unsigned Alpha(unsigned x, unsigned y) const { return Rgba.at((std::size_t{y} * Width + x) * 4 + 3); }
};

// Decodes a whole file to RGBA and reports failure as an empty picture, not as an error of its
// own. The fields are filled only after the decode succeeded, so a damaged file never yields a
// size with partial pixels behind it.
TPicture ReadPng(const std::string& path) {
  TPicture picture;
  Bytes file = testutil::ReadAll(path);
  // The deleter frees the context on the early returns as well as at the end.
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr ihdr{};
  std::size_t size = 0;
  // The steps depend on each other from left to right: the buffer must be set before the header
  // can be read, and the decoded size must be known before the output is allocated. The short
  // circuit stops at the first failure. The context reads from file, which therefore has to
  // outlive the decode.
  if (file.empty() || spng_set_png_buffer(ctx.get(), file.data(), file.size()) != 0 ||
      spng_get_ihdr(ctx.get(), &ihdr) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
    return picture;
  Bytes rgba(size);
  // SPNG_DECODE_TRNS applies a tRNS chunk, so transparency stored that way also arrives in the
  // alpha bytes that Alpha returns.
  if (spng_decode_image(ctx.get(), rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) return picture;
  picture.Width = ihdr.width;
  picture.Height = ihdr.height;
  picture.Rgba = std::move(rgba);
  return picture;
}

using fixtures::Solid15;

// A 4-bit picture one unit wide and high (indices 0 1 2 3) with a CLUT at
// (cx, cy) of `colours` colours `first`, `first` + 1, ...
timgen::TTimImage WithClut(std::uint16_t px, std::uint16_t cx, std::uint16_t cy, std::uint16_t first,
                           std::uint16_t colours = 16) {
  timgen::TTimImage tim;
  // Bit 3 says a CLUT block is present, and the low bits 0 give 4-bit pixels.
  tim.Flags = 8;
  tim.CX = cx;
  tim.CY = cy;
  tim.CW = colours;
  tim.CH = 1;
  // Consecutive values make each entry tell its own index: with first 0x0100, entry 18 is 0x0112.
  // A test can thus see from one pixel which CLUT and which entry was drawn.
  for (std::uint16_t i = 0; i < colours; ++i) tim.Clut.push_back(static_cast<std::uint16_t>(first + i));
  tim.PX = px;
  tim.PW = 1;
  tim.PH = 1;
  // One unit is 16 bits, hence two bytes and four pixels. The low nibble is the left pixel, so
  // 0x10 holds indices 0 and 1, and 0x32 holds 2 and 3.
  tim.Pixels = {0x10, 0x32};
  return tim;
}

// Runs the built program on files in a folder of its own. GoogleTest makes a new fixture object
// for each test, so files of one test are not seen by another, and the bare file names in the
// arguments stand for files in Folder.
class TimkitVram : public ::testing::Test {
protected:
  std::string Write(const std::string& name, const timgen::TTimImage& tim) {
    return Folder.Write(name, timgen::EncodeTim(tim));
  }
  TRun Run(const std::vector<std::string>& args) { return testutil::RunProgram(TIMKIT_PATH, args, Folder.Path()); }
  // The blocks of a --json run by name and kind ("a.tim@0x0 pixels").
  static std::map<std::string, nlohmann::json> Blocks(const TRun& run) {
    std::map<std::string, nlohmann::json> blocks;
    // parse throws if the output is anything but one JSON document, which fails the test. Two
    // blocks with the same name and kind would fall together under one key, so the size of the map
    // counts distinct keys.
    for (const nlohmann::json& block : nlohmann::json::parse(run.Out))
      blocks[block["name"].get<std::string>() + " " + block["kind"].get<std::string>()] = block;
    return blocks;
  }
  testutil::TTempFolder Folder;
};

// --- One texture sheet in six pieces ---

// An 8-bit sheet of 768 x 512 pixels (384 x 512 units) in six pieces of
// 128 x 256 units at (640, 0) ... (896, 256), each with the same palette
// in a CLUT row of its own, as real files split one.
class SixPieces : public TimkitVram {
protected:
  void SetUp() override {
    // The seed is fixed and the standard defines mt19937's sequence, so the sheet is the same on
    // every run. Random contents make a shifted, swapped or missing piece show up as a great many
    // wrong pixels.
    std::mt19937 random(20);
    for (auto& c : Palette) c = static_cast<std::uint16_t>(random());
    for (auto& index : Sheet) index = static_cast<std::uint8_t>(random());
    for (int piece = 0; piece < 6; ++piece) {
      timgen::TTimImage tim;
      // 8 for the CLUT block plus 1 for 8-bit pixels.
      tim.Flags = 9;
      tim.CX = 0;
      // Rows 480 to 485 at x 0 to 255 lie clear of the pictures, which start at x 640, and of each
      // other. The test for empty overlap lists depends on this.
      tim.CY = static_cast<std::uint16_t>(480 + piece);
      tim.CW = 256;
      tim.CH = 1;
      tim.Clut.assign(Palette, Palette + 256);
      // Frame buffer positions count units, sheet positions count pixels, and an 8-bit unit holds
      // two pixels. A column is therefore 128 here and 256 in left below. Piece 5 goes to (640 +
      // 256, 256) = (896, 256) and takes the sheet's pixels from (512, 256).
      tim.PX = static_cast<std::uint16_t>(640 + 128 * (piece % 3));
      tim.PY = static_cast<std::uint16_t>(256 * (piece / 3));
      tim.PW = 128;
      tim.PH = 256;
      const int left = 256 * (piece % 3), top = 256 * (piece / 3);
      for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) tim.Pixels.push_back(Sheet[(top + y) * 768 + left + x]);
      Pieces.push_back(timgen::EncodeTim(tim));
    }
  }

  // Pixels of the frame buffer's picture, at 2 pixels a unit, that are not
  // the sheet's where it should lie.
  int WrongSheetPixels(const TPicture& vram) const {
    // Counting mismatches gives one number to check instead of up to 393216 failure messages. At 2
    // output pixels a unit the sheet starts at column 1280, so the caller must have a picture of
    // that scale; an empty one makes At throw.
    int wrong = 0;
    for (unsigned y = 0; y < 512; ++y)
      for (unsigned x = 0; x < 768; ++x) wrong += vram.At(640 * 2 + x, y) != Shown(Palette[Sheet[y * 768 + x]]);
    return wrong;
  }

  std::uint16_t Palette[256];
  std::uint8_t Sheet[768 * 512];
  std::vector<Bytes> Pieces;
};

TEST_F(SixPieces, JoinedInOneFileTheyFormTheSheetWithNoSeam) {
  Bytes joined;
  // The pieces follow each other without padding, so each TIM starts exactly where the previous
  // one ends.
  for (const Bytes& piece : Pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  Folder.Write("SHEET.TIM", joined);
  const TRun run = Run({"vram", "SHEET.TIM", "-o", "vram.png", "--json"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const TPicture vram = ReadPng(Folder.Path("vram.png"));
  ASSERT_EQ(vram.Width, 2048u) << "an 8-bit picture's scale: 2 pixels a unit";
  ASSERT_EQ(vram.Height, 512u);
  EXPECT_EQ(WrongSheetPixels(vram), 0);

  const std::map<std::string, nlohmann::json> blocks = Blocks(run);
  // Six pictures and six CLUTs, each reported as a block of its own.
  ASSERT_EQ(blocks.size(), 12u);
  std::ostringstream lastName;
  // A block's name holds the hexadecimal offset of its TIM in the file. All pieces have the same
  // dimensions and so the same size: 8 bytes of header, 12 + 512 of CLUT and 12 + 65536 of pixels
  // make 66080, which puts the sixth at 330400, or 0x50aa0.
  lastName << "SHEET.TIM@0x" << std::hex << 5 * Pieces[0].size() << " pixels";
  const nlohmann::json& last = blocks.at(lastName.str());
  EXPECT_EQ(last["x"], 896);
  EXPECT_EQ(last["y"], 256);
  EXPECT_EQ(last["w"], 128);
  EXPECT_EQ(last["h"], 256);
  EXPECT_EQ(last["mode"], 1);
  // The list has to be there and be empty; a missing key or a null would not compare equal to an
  // empty array.
  for (const auto& [name, block] : blocks) EXPECT_EQ(block["overlaps"], nlohmann::json::array()) << name;
}

TEST_F(SixPieces, SpreadOverADiscImageTheyFormTheSheet) {
  // Three files of the disc hold two pieces each, between zero bytes.
  const std::string src = Folder.Path("src");
  fs::create_directories(src + "/DATA");
  const char* files[] = {"DATA/A.BIN", "DATA/B.BIN", "C.BIN"};
  for (int f = 0; f < 3; ++f) {
    // The lead-in is 1001, 1004 or 1007 bytes, so the first TIM of a file starts at no sector
    // boundary and, in two of the three files, at no multiple of four.
    Bytes data(1001 + 3 * f, 0);
    // The pairs are 0 and 5, 1 and 4, 2 and 3: each piece is used once, and no file holds two
    // neighbours in the sheet's order. What joins them is the position stored in each TIM, not
    // their order on the disc.
    for (int piece : {f, 5 - f}) {
      data.insert(data.end(), Pieces[piece].begin(), Pieces[piece].end());
      data.resize(data.size() + 2345, 0);
    }
    timgen::WriteBytes(src + "/" + files[f], data);
  }
  discimages::MakeIso(src, Folder.Path("disc.iso"));
  discimages::WrapIsoFile(Folder.Path("disc.iso"), Folder.Path("disc.bin"));
  discimages::WriteCueSheet(Folder.Path("disc.cue"), "disc.bin");
  // The same content is read through the cue sheet and as the plain ISO image, and both must give
  // the same picture. Either counts as one input, however many files lie inside.
  for (const char* input : {"disc.cue", "disc.iso"}) {
    SCOPED_TRACE(input);
    const TRun run = Run({"vram", input, "-o", "vram.png"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("vram.png: 2048 x 512 pixels, 2 a unit; 6 pictures and 6 CLUTs from 1 input"),
              std::string::npos)
        << run.Out;
    EXPECT_EQ(WrongSheetPixels(ReadPng(Folder.Path("vram.png"))), 0);
  }
}

// --- Overlaps, clipping, empty units ---

TEST_F(TimkitVram, OverlapsAreDrawnLaterOverEarlierOutlinedAndListed) {
  // a covers units 100 to 107 and b 104 to 111 in both directions, so they share the 4 x 4 units
  // from (104, 104) to (107, 107).
  Write("a.tim", Solid15(100, 100, 8, 8, 0x001F));  // red
  Write("b.tim", Solid15(104, 104, 8, 8, 0x03E0));  // green, over a's lower right
  Write("c.tim", Solid15(300, 300, 4, 4, 0x7C00));  // blue, alone
  Write("p.tim", WithClut(400, 0, 500, 0x0100, 256));  // two CLUTs sharing units 16 to 31 of row 500
  Write("q.tim", WithClut(420, 16, 500, 0x0200));
  const TRun run = Run({"vram", "a.tim", "b.tim", "c.tim", "p.tim", "q.tim", "-o", "vram.png", "--json"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const TPicture vram = ReadPng(Folder.Path("vram.png"));
  ASSERT_EQ(vram.Width, 4096u) << "a 4-bit picture's scale: 4 pixels a unit";

  EXPECT_EQ(vram.At(101 * 4 + 1, 101), Shown(0x001F)) << "a where b does not cover it";
  EXPECT_EQ(vram.At(105 * 4 + 1, 105), Shown(0x03E0)) << "b, the later, over a";
  // Column 431 is the last of a's unit 107, which b was drawn over. Magenta there means that
  // outlines go on after all the pictures; drawn together with each picture, b would have hidden
  // this edge.
  EXPECT_EQ(vram.At(108 * 4 - 1, 105), Magenta) << "a's right edge outlined over b";
  EXPECT_EQ(vram.At(104 * 4, 110), Magenta) << "b's left edge outlined";
  EXPECT_EQ(vram.At(300 * 4, 300), Shown(0x7C00)) << "c overlaps nothing and has no outline";
  // These CLUTs are one row high, so an outline with a top and bottom edge would paint over every
  // colour. The samples inside the row demand that the colours stay visible, while the one at
  // column 0 demands a mark at the CLUT's left end.
  EXPECT_EQ(vram.At(4 * 4 + 1, 500), Shown(0x0104)) << "p's own colour 4";
  // Unit 18 is entry 18 of p but entry 2 of q, whose CLUT starts at 16. Had p stayed on top, the
  // value would be 0x0112.
  EXPECT_EQ(vram.At(18 * 4 + 1, 500), Shown(0x0202)) << "q's colour 2 over p's colour 18";
  EXPECT_EQ(vram.At(32 * 4 + 1, 500), Shown(0x0120)) << "p's colour 32 beside q";
  EXPECT_EQ(vram.At(0, 500), Cyan) << "p's CLUT outlined";
  EXPECT_EQ(vram.At(0, 0), White) << "nothing covers unit (0, 0): checker";
  EXPECT_EQ(vram.At(8, 0), Grey);

  const std::map<std::string, nlohmann::json> blocks = Blocks(run);
  // A braced list of plain strings becomes a JSON array here, even with a single entry. The
  // relation is checked from both sides: each block of a pair lists the other.
  EXPECT_EQ(blocks.at("a.tim@0x0 pixels")["overlaps"], nlohmann::json({"b.tim@0x0"}));
  EXPECT_EQ(blocks.at("b.tim@0x0 pixels")["overlaps"], nlohmann::json({"a.tim@0x0"}));
  EXPECT_EQ(blocks.at("c.tim@0x0 pixels")["overlaps"], nlohmann::json::array());
  EXPECT_EQ(blocks.at("p.tim@0x0 clut")["overlaps"], nlohmann::json({"q.tim@0x0"}));
  EXPECT_EQ(blocks.at("q.tim@0x0 clut")["overlaps"], nlohmann::json({"p.tim@0x0"}));
  // p's CLUT overlaps but its picture does not, so overlaps belong to the block and not to the TIM
  // as a whole.
  EXPECT_EQ(blocks.at("p.tim@0x0 pixels")["overlaps"], nlohmann::json::array());
  EXPECT_EQ(blocks.at("q.tim@0x0 clut")["kind"], "clut");
  EXPECT_EQ(blocks.at("q.tim@0x0 clut")["x"], 16);
  EXPECT_EQ(blocks.at("q.tim@0x0 clut")["w"], 16);

  // Without --json the summary names the kind of both blocks, and a block without overlaps is left
  // out of it, which the check for c.tim relies on.
  const TRun text = Run({"vram", "a.tim", "b.tim", "c.tim", "-o", "vram.png"});
  ASSERT_EQ(text.Status, 0) << text.Err;
  EXPECT_NE(text.Out.find("  b.tim@0x0 pixels at (104, 104), 8 x 8 units: a.tim@0x0 pixels\n"), std::string::npos)
      << text.Out;
  EXPECT_EQ(text.Out.find("c.tim@0x0 pixels"), std::string::npos) << text.Out;
}

TEST_F(TimkitVram, ManyOverlapsAreCountedInTheSummaryAndAllListedInJson) {
  std::vector<std::string> args = {"vram", "-o", "vram.png"};
  for (int i = 0; i < 7; ++i) {
    // Each picture is 4 units wide and starts one unit after the last, so two of them overlap when
    // their numbers differ by at most 3. t3 covers units 13 to 16 and is the only one to touch all
    // six others: four are spelled out in the summary and 2 more counted.
    Write("t" + std::to_string(i) + ".tim", Solid15(static_cast<std::uint16_t>(10 + i), 10, 4, 4, 0x1234));
    args.push_back("t" + std::to_string(i) + ".tim");
  }
  const TRun text = Run(args);
  ASSERT_EQ(text.Status, 0) << text.Err;
  EXPECT_NE(text.Out.find("  t3.tim@0x0 pixels at (13, 10), 4 x 4 units: t0.tim@0x0 pixels, t1.tim@0x0 pixels, "
                          "t2.tim@0x0 pixels, t4.tim@0x0 pixels and 2 more (--json lists them all)\n"),
            std::string::npos)
      << text.Out;
  args.push_back("--json");
  const TRun json = Run(args);
  ASSERT_EQ(json.Status, 0) << json.Err;
  EXPECT_EQ(Blocks(json).at("t3.tim@0x0 pixels")["overlaps"],
            nlohmann::json({"t0.tim@0x0", "t1.tim@0x0", "t2.tim@0x0", "t4.tim@0x0", "t5.tim@0x0", "t6.tim@0x0"}));
}

TEST_F(TimkitVram, PicturesPastTheFrameBufferAreClippedAndListed) {
  // 1920 x 1080, as a PC tool writes a screen: pixel (x, y) is red x, green y.
  timgen::TTimImage wide = Solid15(0, 0, 1920, 1080, 0);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      // Red repeats every 32 columns, and 1920 and 1024 are both multiples of 32, so red alone
      // would miss a wrong row length. Green catches it: reading rows of 1024 units, row 200 would
      // start in source row 106 and show green 10 instead of 8.
      const std::uint16_t c = static_cast<std::uint16_t>((x & 31) | (y & 31) << 5);
      wide.Pixels[(std::size_t{1920} * y + x) * 2] = static_cast<std::uint8_t>(c);
      wide.Pixels[(std::size_t{1920} * y + x) * 2 + 1] = static_cast<std::uint8_t>(c >> 8);
    }
  Write("wide.tim", wide);
  Write("beyond.tim", Solid15(1100, 0, 4, 4, 0x7FFF));  // wholly outside
  const TRun run = Run({"vram", "--all", "wide.tim", "beyond.tim", "-o", "vram.png"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const TPicture vram = ReadPng(Folder.Path("vram.png"));
  ASSERT_EQ(vram.Width, 1024u);
  ASSERT_EQ(vram.Height, 512u);
  // The samples take in the last row and the last column of the frame buffer, where clipping cuts
  // the picture. They also show that a clipped picture gets no outline for being clipped.
  for (unsigned y : {0u, 200u, 511u})
    for (unsigned x : {1u, 500u, 1023u})
      EXPECT_EQ(vram.At(x, y), Shown(static_cast<std::uint16_t>((x & 31) | (y & 31) << 5))) << x << ", " << y;
  EXPECT_NE(run.Out.find("past the frame buffer, drawn only as far as its edge:\n"
                         "  wide.tim@0x0 pixels at (0, 0), 1920 x 1080 units\n"
                         "  beyond.tim@0x0 pixels at (1100, 0), 4 x 4 units\n"),
            std::string::npos)
      << run.Out;

  const TRun json = Run({"vram", "--all", "--json", "wide.tim", "beyond.tim", "-o", "vram.png"});
  ASSERT_EQ(json.Status, 0) << json.Err;
  const std::map<std::string, nlohmann::json> blocks = Blocks(json);
  EXPECT_EQ(blocks.at("wide.tim@0x0 pixels")["clipped"], true);
  // The width reported is the one the TIM states, not the 1024 units that were drawn.
  EXPECT_EQ(blocks.at("wide.tim@0x0 pixels")["w"], 1920);
  EXPECT_EQ(blocks.at("beyond.tim@0x0 pixels")["clipped"], true);
  // By its stated size wide.tim reaches over beyond.tim at x 1100, but neither has pixels there in
  // the frame buffer. Only the part inside counts for overlaps.
  EXPECT_EQ(blocks.at("wide.tim@0x0 pixels")["overlaps"], nlohmann::json::array());
}

TEST_F(TimkitVram, APaletteBankShowsItsRowsWhereTheyLie) {
  timgen::TTimImage bank;
  bank.Flags = 8;
  bank.CX = 320;
  bank.CY = 200;
  bank.CW = 16;
  bank.CH = 8;
  // The largest product is 127 * 0x0123 = 36957, which fits 16 bits, so the 128 entries are all
  // different and a row or column mix-up cannot go unnoticed.
  for (std::uint16_t i = 0; i < 16 * 8; ++i) bank.Clut.push_back(static_cast<std::uint16_t>(i * 0x0123));
  Write("bank.tim", bank);
  EXPECT_EQ(Run({"vram", "bank.tim", "-o", "vram.png"}).Status, 0) << "a TIM file named is drawn as it is";
  const TRun run = Run({"vram", "--all", "bank.tim", "-o", "vram.png", "--json"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const TPicture vram = ReadPng(Folder.Path("vram.png"));
  // The flags say 4-bit, yet the scale is 1 pixel a unit: with no picture to draw, the mode of the
  // CLUT's TIM does not widen the output.
  ASSERT_EQ(vram.Width, 1024u);
  EXPECT_EQ(vram.At(320 + 5, 200 + 3), Shown(static_cast<std::uint16_t>((3 * 16 + 5) * 0x0123)));
  const std::map<std::string, nlohmann::json> blocks = Blocks(run);
  // A TIM without pixels yields its CLUT block alone, with no empty pixel block beside it.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks.at("bank.tim@0x0 clut")["h"], 8);
}

// --- Scale: mixed modes and --unit-width ---

struct TScaleCase : testutil::TNamedCase {
  std::vector<std::string> Options;
  unsigned Width;  // of the picture: 1024 units of so many pixels
};

class ScaleTest : public TimkitVram, public ::testing::WithParamInterface<TScaleCase> {};

// A 4-bit picture of 8 x 2 pixels (indices 0 to 15 in order) at unit 10,
// and a 15-bit one of 4 x 2 units at unit 20, colour x + 1 in row 0.
TEST_P(ScaleTest, EachModeKeepsOrStretchesItsPixels) {
  timgen::TTimImage four = WithClut(10, 0, 480, 0x0400);
  four.PW = 2;
  four.PH = 2;
  four.Pixels = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  Write("four.tim", four);
  timgen::TTimImage fifteen = Solid15(20, 0, 4, 2, 0);
  // Only the low byte of each unit in row 0 is set; the high bytes are already 0 from the solid
  // colour 0. The colours of row 0 become 1, 2, 3 and 4.
  for (std::uint16_t x = 0; x < 4; ++x) fifteen.Pixels[2 * x] = static_cast<std::uint8_t>(x + 1);
  Write("fifteen.tim", fifteen);
  std::vector<std::string> args = {"vram", "four.tim", "fifteen.tim", "-o", "vram.png"};
  args.insert(args.end(), GetParam().Options.begin(), GetParam().Options.end());
  const TRun run = Run(args);
  ASSERT_EQ(run.Status, 0) << run.Err;
  const TPicture vram = ReadPng(Folder.Path("vram.png"));
  ASSERT_EQ(vram.Width, GetParam().Width);
  const unsigned unit = GetParam().Width / 1024;
  // Row 0 of the 4-bit picture: pixel p is index p, 8 pixels across 2
  // units; the 15-bit one's colour x across one unit.
  for (unsigned x = 0; x < 2 * unit; ++x)
    EXPECT_EQ(vram.At(10 * unit + x, 0), Shown(static_cast<std::uint16_t>(0x0400 + x * 8 / (2 * unit)))) << x;
  for (unsigned x = 0; x < 4 * unit; ++x)
    EXPECT_EQ(vram.At(20 * unit + x, 0), Shown(static_cast<std::uint16_t>(x / unit + 1))) << x;
}

INSTANTIATE_TEST_SUITE_P(
    UnitWidths, ScaleTest,
    ::testing::Values(TScaleCase{{"default_finest_mode"}, {}, 4096}, TScaleCase{{"one"}, {"--unit-width", "1"}, 1024},
                      TScaleCase{{"two"}, {"--unit-width", "2"}, 2048},
                      TScaleCase{{"eight"}, {"--unit-width", "8"}, 8192}),
    testutil::TCaseName{});

TEST_F(TimkitVram, WithoutFourBitPicturesTheDefaultIsTheFinestOtherScale) {
  timgen::TCardOptions card;
  card.Mode = 1;
  card.PX = 0;
  card.PY = 0;
  Write("eight.tim", timgen::MakeTestCard(card));
  card.Mode = 3;
  card.PX = 512;
  Write("direct.tim", timgen::MakeTestCard(card));
  ASSERT_EQ(Run({"vram", "eight.tim", "direct.tim", "-o", "vram.png"}).Status, 0);
  const TPicture vram = ReadPng(Folder.Path("vram.png"));
  ASSERT_EQ(vram.Width, 2048u);
  // The 8-bit card keeps its pixels; the 24-bit one, 96 units for 64
  // pixels, shows each across 3 output pixels.
  const auto colour = [&card](int mode, int x, int y) {
    // card is captured by reference and its mode changed on each call, so that CardPixel gives the
    // colour for the mode being compared. After the loop card holds whichever mode was asked for
    // last.
    card.Mode = mode;
    const timgen::TRgb rgb = timgen::CardPixel(card, x, y);
    return static_cast<TColour>(rgb.R | rgb.G << 8 | rgb.B << 16);
  };
  int wrong = 0;
  for (unsigned y = 0; y < 48; ++y)
    for (unsigned x = 0; x < 64; ++x) {
      wrong += vram.At(x, y) != colour(1, x, y);
      // Unit 512 is output column 1024. The 64 pixels of 3 bytes fill 96 units, or 192 output
      // columns, which is 3 for each pixel.
      for (unsigned i = 0; i < 3; ++i) wrong += vram.At(1024 + 3 * x + i, y) != colour(3, x, y);
    }
  // One count covers both cards, so a failure here does not tell which of them is wrong.
  EXPECT_EQ(wrong, 0);
}

// --- TIM files named on the command line ---

// A TIM file is drawn as the file it is, though a scan would leave it out
// as of low confidence (real files carry such anomalies), and one bad input
// no longer fails the picture; TIMs joined after it are drawn too.
TEST_F(TimkitVram, TimFilesNamedAreDrawnWhateverAScanJudges) {
  timgen::TTimImage reserved = Solid15(0, 0, 4, 4, 0x001F);
  reserved.Flags |= 0x100;  // reserved flag bits
  Write("reserved.tim", reserved);
  Bytes shortLength = timgen::EncodeTim(Solid15(8, 0, 4, 4, 0x03E0));
  // Without a CLUT the pixel block follows the 8-byte header directly, so byte 8 is the low byte
  // of its length. 4 x 4 units need 12 + 32 = 44 bytes; 28 admits only 16 bytes of pixels.
  shortLength[8] = 28;  // the pixel block's length far shorter than its data
  Folder.Write("short.tim", shortLength);
  Bytes joined = timgen::EncodeTim(Solid15(16, 0, 4, 4, 0x7C00));
  const Bytes after = timgen::EncodeTim(Solid15(24, 0, 4, 4, 0x7FFF));
  joined.insert(joined.end(), after.begin(), after.end());
  Folder.Write("joined.tim", joined);
  const TRun run = Run({"vram", "reserved.tim", "short.tim", "joined.tim", "-o", "vram.png"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  // joined.tim gives two pictures from one input, hence 4 from 3.
  EXPECT_NE(run.Out.find("4 pictures and 0 CLUTs from 3 inputs"), std::string::npos) << run.Out;
  const TPicture vram = ReadPng(Folder.Path("vram.png"));
  EXPECT_EQ(vram.At(1, 1), Shown(0x001F));
  EXPECT_EQ(vram.At(9, 1), Shown(0x03E0));
  EXPECT_EQ(vram.At(17, 1), Shown(0x7C00));
  EXPECT_EQ(vram.At(25, 1), Shown(0x7FFF));
}

// Real files no one here wrote, each drawn on its own, where they are beside the checkout.
TEST_F(TimkitVram, RealTimFilesAreEachDrawn) {
  const std::string real = REAL_TIM_DIR;
  if (!fs::is_directory(real)) GTEST_SKIP() << real << " is not here";
  for (const auto& entry : fs::directory_iterator(real)) {
    // The comparison is case-sensitive, so files ending in .TIM are passed over.
    if (entry.path().extension() != ".tim") continue;
    SCOPED_TRACE(entry.path().string());
    const TRun run = Run({"vram", entry.path().string(), "-o", "vram.png"});
    // An expectation and not an assertion, so one file that fails does not keep the rest from
    // being tried; the trace names it.
    EXPECT_EQ(run.Status, 0) << run.Err;
  }
}

// --- Bad inputs and outputs ---

TEST_F(TimkitVram, BadInputsAndOutputsAreNamedAndNothingIsWritten) {
  Write("good.tim", Solid15(0, 0, 4, 4, 0x7FFF));
  Folder.Write("zeros.bin", Bytes(5000, 0));
  timgen::TTimImage low = Solid15(0, 0, 4, 4, 0x7FFF);
  low.Flags |= 0x100;  // reserved flag bits: a low-confidence hit
  Bytes game(100, 0xEE);  // a game file: a TIM named is drawn whatever a scan judges, one found inside is not
  const Bytes lowBytes = timgen::EncodeTim(low);
  game.insert(game.end(), lowBytes.begin(), lowBytes.end());
  Folder.Write("game.bin", game);
  // An output file that exists beforehand. Its three bytes must survive each failed run, so the
  // program may not open or truncate the output before its inputs have proved good.
  Folder.Write("kept.png", Bytes{1, 2, 3});
  struct TCase {
    std::vector<std::string> Args;
    std::string Error;
  } cases[] = {
      {{"good.tim", "zeros.bin", "-o", "kept.png"}, "timkit: zeros.bin: no TIM found\n"},
      {{"game.bin", "-o", "kept.png"}, "timkit: game.bin: no TIM found (1 of low confidence left out: --all)\n"},
      {{"good.tim", "missing.tim", "-o", "kept.png"}, "timkit: missing.tim: No such file or directory\n"},
      {{"good.tim", "-o", "no/such/folder/out.png"}, "timkit: no/such/folder/out.png: No such file or directory\n"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"vram"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, 1) << c.Error;
    EXPECT_EQ(run.Err, c.Error);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(testutil::ReadAll(Folder.Path("kept.png")), (Bytes{1, 2, 3}));
  }
  // The listing is compared whole, so a temporary file left behind by a failed run would be
  // noticed as well.
  EXPECT_EQ(Folder.Entries(), (std::vector<std::string>{"game.bin", "good.tim", "kept.png", "zeros.bin"}));

  // Errors in how the command is written exit with 2 and point to --help, as against 1 for inputs
  // or outputs that fail: a wrong extension, no output at all, and a unit width out of range.
  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {"vram", "good.tim", "-o", "out.bmp"}, {"vram", "good.tim"}, {"vram", "good.tim", "-o", "out.png",
                                                                          "--unit-width", "9"}}) {
    const TRun run = Run(usage);
    EXPECT_EQ(run.Status, 2) << usage.back();
    EXPECT_NE(run.Err.find("--help"), std::string::npos) << run.Err;
  }
  EXPECT_FALSE(fs::exists(Folder.Path("out.png")));
}

// --- Palettes ---

// A 4-bit TIM of 2 CLUT rows of 16 colours, every channel level and bit 15
// among them, and a picture of one unit.
timgen::TTimImage TwoRows() {
  timgen::TTimImage tim = WithClut(0, 0, 480, 0);
  tim.CH = 2;
  // WithClut has already filled one row; without clearing it the new colours would follow it as a
  // third.
  tim.Clut.clear();
  std::mt19937 random(7);
  for (int i = 0; i < 32; ++i) tim.Clut.push_back(static_cast<std::uint16_t>(random()));
  // Set after the random fill, which would otherwise overwrite them. They are black with and
  // without bit 15, white, and red with bit 15: the cases in which the alpha rule and the printed
  // table differ. Later tests rely on these positions, entry 3 above all.
  tim.Clut[0] = 0x0000;
  tim.Clut[1] = 0x7FFF;
  tim.Clut[2] = 0x8000;
  tim.Clut[3] = 0x801F;
  return tim;
}

// The colours of a GIMP palette, by its published layout: the magic line,
// then header lines ("Name: ", "Columns: "), comments (#) and empty lines,
// and a colour a line, three integers 0 to 255 and an optional name.
struct TGimpPalette {
  // Turns true only when the whole text was read. After a bad line Colours may hold the entries
  // before it, so Ok has to be checked first.
  bool Ok = false;
  std::string Name;
  int Columns = -1;
  std::vector<TColour> Colours;
};

TGimpPalette ParseGimp(const std::string& text) {
  TGimpPalette palette;
  std::istringstream lines(text);
  std::string line;
  // getline removes the line feed only, so a file with CR LF endings already fails at the magic
  // line.
  if (!std::getline(lines, line) || line != "GIMP Palette") return palette;
  while (std::getline(lines, line)) {
    if (line.rfind("Name: ", 0) == 0) palette.Name = line.substr(6);
    else if (line.rfind("Columns: ", 0) == 0) palette.Columns = std::stoi(line.substr(9));
    else if (line.empty() || line[0] == '#') continue;
    else {
      // Three numbers in range are required; whatever follows them on the line is the colour's
      // name and is not looked at.
      std::istringstream fields(line);
      int r = -1, g = -1, b = -1;
      if (!(fields >> r >> g >> b) || r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255) return palette;
      palette.Colours.push_back(static_cast<TColour>(r | g << 8 | b << 16));
    }
  }
  palette.Ok = true;
  return palette;
}

// The colours of a JASC-PAL palette: "JASC-PAL", "0100", the count, then
// that many lines of three integers, every line ended by CR LF.
std::vector<TColour> ParseJasc(const std::string& text, bool& ok) {
  // Cleared at the start, so every early return counts as a failure and an empty result cannot
  // pass for an empty palette.
  ok = false;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    // Text after the last CR LF makes the whole palette invalid, as does a file with bare line
    // feeds.
    if (end == std::string::npos) return {};
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  if (lines.size() < 3 || lines[0] != "JASC-PAL" || lines[1] != "0100") return {};
  const std::size_t count = std::stoul(lines[2]);
  // The count must match exactly: a blank line at the end is refused just like a missing colour.
  if (lines.size() != 3 + count) return {};
  std::vector<TColour> colours;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    int r, g, b;
    std::string rest;
    // Unlike in a GIMP palette, nothing may follow the third number.
    if (!(fields >> r >> g >> b) || (fields >> rest)) return {};
    colours.push_back(static_cast<TColour>(r | g << 8 | b << 16));
  }
  ok = true;
  return colours;
}

std::vector<TColour> RowsShown(const timgen::TTimImage& tim, int first, int count) {
  std::vector<TColour> colours;
  // Rows lie one after another in Clut, CW entries each: row 1 of a 16-colour CLUT is entries 16
  // to 31.
  for (int i = first * tim.CW; i < (first + count) * tim.CW; ++i) colours.push_back(Shown(tim.Clut[i]));
  return colours;
}

std::string Text(const std::string& path) {
  const Bytes bytes = testutil::ReadAll(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(TimkitVram, PaletteFilesHoldTheColoursAsTheToolsShowThem) {
  const timgen::TTimImage tim = TwoRows();
  Write("FACE.TIM", tim);
  // Each case gives the options and the rows they should select: row 0 by default, row 1 alone,
  // and both rows as one list of 32 colours.
  struct TCase {
    std::vector<std::string> Options;
    int First, Count;
  } cases[] = {{{}, 0, 1}, {{"--clut", "1"}, 1, 1}, {{"--all-cluts"}, 0, 2}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Options.empty() ? "default" : c.Options[0]);
    for (const char* out : {"face.gpl", "face.pal"}) {
      std::vector<std::string> args = {"palette", "FACE.TIM", "-o", out};
      args.insert(args.end(), c.Options.begin(), c.Options.end());
      const TRun run = Run(args);
      ASSERT_EQ(run.Status, 0) << run.Err;
      // Writing a palette file succeeds silently.
      EXPECT_EQ(run.Out, "");
    }
    const TGimpPalette gimp = ParseGimp(Text(Folder.Path("face.gpl")));
    ASSERT_TRUE(gimp.Ok);
    // The palette is named after the input file without its extension, not after the output.
    EXPECT_EQ(gimp.Name, "FACE");
    EXPECT_EQ(gimp.Columns, 16);
    EXPECT_EQ(gimp.Colours, RowsShown(tim, c.First, c.Count));
    bool ok = false;
    EXPECT_EQ(ParseJasc(Text(Folder.Path("face.pal")), ok), RowsShown(tim, c.First, c.Count));
    EXPECT_TRUE(ok);
  }

  // A 256-colour row is one palette, laid out 16 colours a line.
  timgen::TCardOptions card;
  card.Mode = 1;
  const timgen::TTimImage eight = timgen::MakeTestCard(card);
  Write("eight.tim", eight);
  ASSERT_EQ(Run({"palette", "eight.tim", "-o", "eight.gpl"}).Status, 0);
  const TGimpPalette gimp = ParseGimp(Text(Folder.Path("eight.gpl")));
  EXPECT_EQ(gimp.Columns, 16);
  EXPECT_EQ(gimp.Colours, RowsShown(eight, 0, 1));
}

TEST_F(TimkitVram, SwatchesAreARowOfSquaresAPaletteWithTheAlphaRule) {
  const timgen::TTimImage tim = TwoRows();
  Write("FACE.TIM", tim);
  ASSERT_EQ(Run({"palette", "FACE.TIM", "-o", "face.png", "--alpha", "stp"}).Status, 0);
  const TPicture swatches = ReadPng(Folder.Path("face.png"));
  ASSERT_EQ(swatches.Width, 16u * 16);
  // Swatches show all rows unless --clut picks one, whereas a .gpl or .pal file takes only row 0
  // by default.
  ASSERT_EQ(swatches.Height, 2u * 16);
  for (unsigned row = 0; row < 2; ++row)
    for (unsigned i = 0; i < 16; ++i)
      for (unsigned corner : {0u, 15u}) {
        // Looking at two opposite corners of each 16 x 16 square shows that the colour fills it to
        // its edges, without a border or an offset.
        const std::uint16_t c = tim.Clut[row * 16 + i];
        EXPECT_EQ(swatches.At(16 * i + corner, 16 * row + corner), Shown(c)) << row << " " << i;
        // With the stp rule 0x0000 is fully transparent, a colour with bit 15 is half so at 128,
        // and the rest are opaque. 0x8000 therefore is 128 and not 0, though its colour bits are
        // all zero.
        EXPECT_EQ(swatches.Alpha(16 * i + corner, 16 * row + corner), c == 0 ? 0u : c & 0x8000 ? 128u : 255u);
      }
  ASSERT_EQ(Run({"palette", "FACE.TIM", "-o", "one.png", "--clut", "1"}).Status, 0);
  EXPECT_EQ(ReadPng(Folder.Path("one.png")).Height, 16u);
}

TEST_F(TimkitVram, PaletteWithoutOutputPrintsTheColours) {
  const timgen::TTimImage tim = TwoRows();
  Write("FACE.TIM", tim);
  const TRun table = Run({"palette", "FACE.TIM"});
  ASSERT_EQ(table.Status, 0) << table.Err;
  // Searching backwards from position 0 can only match at the start, so 0 means that the output
  // begins with this text.
  EXPECT_EQ(table.Out.rfind("FACE.TIM: palettes: 2 x 16 colours, CLUT at (0, 480)\npalette 0:\n", 0), 0u) << table.Out;
  EXPECT_NE(table.Out.find("      3  0x801f  255    0    0  stp\n"), std::string::npos) << table.Out;
  EXPECT_NE(table.Out.find("palette 1:\n"), std::string::npos);

  const TRun json = Run({"palette", "FACE.TIM", "--json", "--clut", "1"});
  ASSERT_EQ(json.Status, 0) << json.Err;
  const nlohmann::json all = nlohmann::json::parse(json.Out);
  ASSERT_EQ(all["palettes"].size(), 1u);
  // The row keeps its number in the file, although it is the first and only entry of the array.
  EXPECT_EQ(all["palettes"][0]["row"], 1);
  const nlohmann::json& colour = all["palettes"][0]["colours"][5];
  const std::uint16_t value = tim.Clut[16 + 5];
  EXPECT_EQ(colour["value"], value);
  EXPECT_EQ(colour["red"], Scale5(value & 31));
  EXPECT_EQ(colour["green"], Scale5((value >> 5) & 31));
  EXPECT_EQ(colour["blue"], Scale5((value >> 10) & 31));
  EXPECT_EQ(colour["stp"], (value & 0x8000) != 0);
}

TEST_F(TimkitVram, PaletteRefusesWhatItCannotWrite) {
  Write("FACE.TIM", TwoRows());
  Write("direct.tim", Solid15(0, 0, 2, 2, 0x1234));
  timgen::TTimImage big = WithClut(0, 0, 0, 0, 256);
  big.CH = 200;  // more colours than any paint program takes
  // WithClut made only the first 256 entries; the resize adds the other 199 rows as zeros, so the
  // data matches the 256 x 200 = 51200 colours that the header states.
  big.Clut.resize(256 * 200);
  Write("big.tim", big);
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Error;  // the whole message, or for usage errors its start
  } cases[] = {
      {{"direct.tim", "-o", "out.gpl"}, 1, "timkit: direct.tim: the file holds no palette\n"},
      {{"FACE.TIM", "-o", "out.pal", "--clut", "2"}, 1, "timkit: FACE.TIM: no palette 2: the file has 2 (0 to 1)\n"},
      {{"missing.tim"}, 1, "timkit: missing.tim: No such file or directory\n"},
      {{"big.tim", "-o", "out.png"}, 1, "timkit: big.tim: too many colours: 51200, at most 32768\n"},
      {{"FACE.TIM", "-o", "no/such/folder/out.gpl"}, 1, "timkit: no/such/folder/out.gpl: No such file or directory\n"},
      {{"FACE.TIM", "-o", "out.act"}, 2, "timkit: OUT must end in .png, .gpl or .pal: out.act"},
      {{"FACE.TIM", "-o", "out.gpl", "--alpha", "black"}, 2, "timkit: GIMP and JASC-PAL palettes have no transparency"},
      {{"FACE.TIM", "--clut", "1", "--all-cluts"}, 2, "timkit: "},
      {{"FACE.TIM", "-o", "out.png", "--json"}, 2, "timkit: "},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"palette"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, c.Status) << c.Error;
    // Failures with status 1 print exactly one known line. Usage errors add more text after the
    // message, so only their beginning is compared.
    if (c.Status == 1) EXPECT_EQ(run.Err, c.Error);
    else EXPECT_EQ(run.Err.rfind(c.Error, 0), 0u) << run.Err;
  }
  EXPECT_EQ(Folder.Entries(), (std::vector<std::string>{"FACE.TIM", "big.tim", "direct.tim"}));
  // Runs after the folder was listed, since it does write a file. The limit applies to the colours
  // being written: the 256 of the last row pass where the 51200 of all rows were refused.
  EXPECT_EQ(Run({"palette", "big.tim", "--clut", "199", "-o", "out.pal"}).Status, 0) << "one row of them is a palette";
}

TEST_F(TimkitVram, ConvertWritesAPaletteBankAsItsSwatchesAndSaysSo) {
  timgen::TTimImage bank;
  bank.Flags = 8;
  bank.CW = 16;
  bank.CH = 8;
  // The values fall from 0x7FFF to 0x7FFF - 127 * 0x0101 = 0x0080. None is 0 and none has bit 15
  // set, so no transparency rule comes into play.
  for (std::uint16_t i = 0; i < 16 * 8; ++i) bank.Clut.push_back(static_cast<std::uint16_t>(0x7FFF - i * 0x0101));
  Write("bank.tim", bank);
  const TRun run = Run({"convert", "bank.tim", "bank.png"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "bank.tim holds no picture, only 8 palettes: bank.png shows them as swatches\n");
  const TPicture swatches = ReadPng(Folder.Path("bank.png"));
  ASSERT_EQ(swatches.Width, 16u * 16);
  ASSERT_EQ(swatches.Height, 8u * 16);
  for (unsigned row = 0; row < 8; ++row)
    for (unsigned i = 0; i < 16; ++i)
      EXPECT_EQ(swatches.At(16 * i + 8, 16 * row + 8), Shown(bank.Clut[row * 16 + i])) << row << " " << i;

  const TRun batch = Run({"convert", "--out-dir", "out", "--all-cluts", "bank.tim"});
  ASSERT_EQ(batch.Status, 0) << batch.Err;
  EXPECT_NE(batch.Out.find("bank.tim holds no picture, only 8 palettes: out/bank.png shows them as swatches\n"),
            std::string::npos)
      << batch.Out;
  // --all-cluts does not split a bank into a file for each palette: the batch run writes one
  // picture, byte for byte the same as the single conversion.
  EXPECT_EQ(testutil::ReadAll(Folder.Path("out/bank.png")), testutil::ReadAll(Folder.Path("bank.png")));
}

}  // namespace
