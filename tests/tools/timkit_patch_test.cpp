// The real `timkit patch` and `replace --from` / `--patch` on raw disc
// images made by genisoimage and wrapped with real EDC and ECC: patches out
// and in round trip to the bytes `replace` writes in place, xdelta3 applies
// ours and we apply its, PPF files built from their layouts apply, and
// hostile or foreign patches are refused with nothing written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "disc/SectorCodes.h"
#include "image/Png.h"
#include "disc/Sectors.h"
#include "tests/support/DiscEdits.h"
#include "tests/support/DiscImages.h"
#include "tests/support/PatchFiles.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WriteFaults.h"
#include "tests/support/TimFixtures.h"
#include "tools/timgen/TimGen.h"

namespace {

namespace fs = std::filesystem;
using patchfiles::Bytes;
using discedits::AllCodesCheck;
using discedits::Edited;
using discedits::Random;
using testutil::ReadAll;

using fixtures::Card;

// The exit status of the shell's own lookup answers the question, so nothing is run but the shell.
// The name goes into the command unquoted, so pass plain program names only.
bool Have(const char* program) { return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0; }

// A raw disc of two files with a TIM each, and one in the system area (a gap).
class TimkitPatch : public ::testing::Test {
protected:
  // Builds the disc in three layers: two files holding a TIM each, an ISO made from them, and a
  // third TIM written into the ISO before it is wrapped into raw sectors. The order matters: a TIM
  // put in after wrapping would leave stale codes in its sector. A skip here also skips the test
  // body, so the tests need no check for genisoimage of their own.
  void SetUp() override {
    if (!Have("genisoimage")) GTEST_SKIP() << "genisoimage is not installed";
    const std::string src = Dir.Path("src");
    fs::create_directories(src + "/DATA");
    // Noise around the TIMs gives the files content that compresses badly and must come through
    // unchanged.
    Bytes tex = Random(40000, 1), more = Random(9000, 2);
    const Bytes eight = timgen::EncodeTim(Eight), four = timgen::EncodeTim(Four);
    // 0x1389 is 5001, an odd offset inside the file's third 2048-byte block, so the TIM starts on
    // no boundary. The copy overwrites noise and does not grow the file: the TIM must fit in the
    // 34999 bytes that follow.
    std::copy(eight.begin(), eight.end(), tex.begin() + 0x1389);
    // 0x800 is 2048, so this TIM starts exactly on the file's second block, the aligned
    // counterpart of the one in TEX.BIN.
    std::copy(four.begin(), four.end(), more.begin() + 0x800);
    timgen::WriteBytes(src + "/DATA/TEX.BIN", tex);
    timgen::WriteBytes(src + "/DATA/MORE.BIN", more);
    discimages::MakeIso(src, Dir.Path("disc.iso"));
    Bytes iso = ReadAll(Dir.Path("disc.iso"));
    const Bytes fifteen = timgen::EncodeTim(Fifteen);
    // ISO 9660 leaves blocks 0 to 15 to the system, so block 3 belongs to no file. With no file
    // name to go by, the tool names this TIM by sector and offset: sector-000003@0x10.
    std::copy(fifteen.begin(), fifteen.end(), iso.begin() + 3 * 2048 + 0x10);
    // From here on offsets count raw sectors of 2352 bytes, not blocks of 2048. The tests below
    // therefore write positions as sector * 2352 + offset.
    Original = discimages::WrapBlocks(iso);
    Dir.Write("disc.bin", Original);
  }

  // The tests pass bare file names, which are meant to resolve inside the test's own temporary
  // folder.
  testutil::TRun Timkit(const std::vector<std::string>& args) const {
    return testutil::RunProgram(TIMKIT_PATH, args, Dir.Path());
  }
  // Overwriting is asked for because copy_file otherwise fails on a target that exists.
  void Copy(const std::string& from, const std::string& to) const {
    fs::copy_file(Dir.Path(from), Dir.Path(to), fs::copy_options::overwrite_existing);
  }
  // A folder as extract writes it, with edits to the TIMs of both files and of the gap.
  void WriteEditedFolder(const std::string& folder) const {
    // Creates the outer folder as well, which the sector-000003 file below needs. The file names
    // are the keys by which replace finds the TIMs, so they must match the offsets used in SetUp.
    fs::create_directories(Dir.Path(folder + "/DATA"));
    // The second argument selects the edit. Tests that check the result call Edited again with the
    // same pair, so a value changed here must be changed there too.
    Dir.Write(folder + "/DATA/TEX.BIN@0x1389.tim", Edited(Eight, 0x5A));
    Dir.Write(folder + "/DATA/MORE.BIN@0x800.tim", Edited(Four, 0x3));
    Dir.Write(folder + "/sector-000003@0x10.tim", Edited(Fifteen, 0x7));
  }

  testutil::TTempFolder Dir;
  // The card number is also what TBadFolder::Mode holds: 0 is the 4-bit card, 1 the 8-bit and 2
  // the 15-bit one.
  timgen::TTimImage Eight = Card(1), Four = Card(0), Fifteen = Card(2);
  // The bytes of disc.bin as SetUp wrote them. Tests compare against this to show that an image
  // was left alone or restored, so they edit copies of it and not the member.
  Bytes Original;
};

// What is put back, and how the patch is written.
struct TRoundTrip : testutil::TNamedCase {
  // When false, the single texture still comes from the edited folder, named on the command line
  // together with its file.
  bool Folder;        // replace --from, or one texture
  // Its extension is also reused for the patch that `patch make` writes, so both commands are
  // tested in the same format.
  const char* Patch;  // the patch's name, and so its format
};

// Joins the disc fixture with the parameter, so each format gets a freshly built disc.
class PatchRoundTrip : public TimkitPatch, public ::testing::WithParamInterface<TRoundTrip> {};

// The in-place replace sets the reference. Three other routes must then reach the same bytes: a
// patch from replace, a patch from comparing the two images, and, where it is installed, xdelta3
// applying both.
TEST_P(PatchRoundTrip, PatchOutThenInGivesTheBytesOfReplaceInPlace) {
  const TRoundTrip& c = GetParam();
  WriteEditedFolder("tex");
  std::vector<std::string> what = {"--from", "tex"};
  // This form takes the name of the TIM first and the file to put there second.
  if (!c.Folder) what = {"DATA/TEX.BIN@0x1389", "tex/DATA/TEX.BIN@0x1389.tim"};

  // In place, on a copy: the bytes every patch must give.
  Copy("disc.bin", "inplace.bin");
  std::vector<std::string> args = {"replace", "inplace.bin"};
  args.insert(args.end(), what.begin(), what.end());
  const testutil::TRun inPlace = Timkit(args);
  ASSERT_EQ(inPlace.Status, 0) << inPlace.Err;
  const Bytes expected = ReadAll(Dir.Path("inplace.bin"));
  // Without this a replace that did nothing would let the comparisons below pass on an unchanged
  // image.
  ASSERT_NE(expected, Original);
  EXPECT_TRUE(AllCodesCheck(expected));

  args = {"replace", "disc.bin"};
  args.insert(args.end(), what.begin(), what.end());
  // The same command plus --patch: the arguments before it are identical, so any difference in the
  // result comes from the patch route.
  args.insert(args.end(), {"--patch", c.Patch});
  const testutil::TRun out = Timkit(args);
  ASSERT_EQ(out.Status, 0) << out.Err;
  EXPECT_EQ(ReadAll(Dir.Path("disc.bin")), Original) << "--patch leaves the image as it is";
  EXPECT_FALSE(fs::exists(Dir.Path("disc.bin.undo")));
  // The limit is the size of TEX.BIN alone, so a patch that carried the whole file, let alone the
  // image, would fail.
  EXPECT_LT(fs::file_size(Dir.Path(c.Patch)), 40000u) << "the patch copies what did not change";

  Copy("disc.bin", "applied.bin");
  const testutil::TRun in = Timkit({"patch", "apply", "applied.bin", c.Patch});
  ASSERT_EQ(in.Status, 0) << in.Err;
  EXPECT_EQ(ReadAll(Dir.Path("applied.bin")), expected);
  // The right bytes are not enough: the patch must carry a check that lets the tool recognise the
  // image.
  EXPECT_NE(in.Out.find("made for this image"), std::string::npos) << in.Out;

  // patch make of the pair gives a patch that applies back too.
  const std::string made = std::string("made") + fs::path(c.Patch).extension().string();
  // The order is original, edited, patch. No texture names are given, so the changes must be found
  // by comparing the two images.
  const testutil::TRun make = Timkit({"patch", "make", "disc.bin", "inplace.bin", made});
  ASSERT_EQ(make.Status, 0) << make.Err;
  Copy("disc.bin", "again.bin");
  // This time the result goes to a copy, which covers the second way to apply as well.
  ASSERT_EQ(Timkit({"patch", "apply", "again.bin", made, "-o", "again-copy.bin"}).Status, 0);
  EXPECT_EQ(ReadAll(Dir.Path("again-copy.bin")), expected);
  EXPECT_EQ(ReadAll(Dir.Path("again.bin")), Original) << "--output leaves the image as it is";

  // Debian's xdelta3 makes the same image of ours.
  if (fs::path(c.Patch).extension() == ".xdelta" && Have("xdelta3")) {
    // Both patches go to the peer: the one replace wrote and the one made by comparison. A .vcdiff
    // name does not get this far, as only .xdelta passes the condition above.
    for (const std::string& patch : {std::string(c.Patch), made}) {
      // xdelta3 will not overwrite an existing output file, so the second pass would fail on the
      // first one's result.
      fs::remove(Dir.Path("peer.bin"));
      ASSERT_EQ(std::system(("cd '" + Dir.Path() + "' && xdelta3 -d -s disc.bin " + patch + " peer.bin").c_str()), 0);
      EXPECT_EQ(ReadAll(Dir.Path("peer.bin")), expected) << patch;
    }
  }
}

// The xdelta route runs for one texture and for a folder. The .vcdiff case shows that this
// extension is accepted as a patch name too.
INSTANTIATE_TEST_SUITE_P(Formats, PatchRoundTrip,
                         ::testing::Values(TRoundTrip{{"one_texture_ppf"}, false, "mod.ppf"},
                                           TRoundTrip{{"one_texture_xdelta"}, false, "mod.xdelta"},
                                           TRoundTrip{{"folder_ppf"}, true, "mod.ppf"},
                                           TRoundTrip{{"folder_vcdiff"}, true, "mod.vcdiff"},
                                           TRoundTrip{{"folder_xdelta"}, true, "mod.xdelta"}),
                         testutil::TCaseName());

// The folder holds three TIMs, one of them reset to what the disc already has, so the run must
// report two replaced and one unchanged.
TEST_F(TimkitPatch, FromPutsBackEveryEditedFileAndSkipsTheRest) {
  WriteEditedFolder("tex");
  // Has to run before the replace: it supplies the unedited MORE.BIN TIM that the next step puts
  // over the edited one.
  ASSERT_EQ(Timkit({"extract", "disc.bin", "--out-dir", "plain"}).Status, 0);
  fs::copy(Dir.Path("plain/DATA/MORE.BIN@0x800.tim"), Dir.Path("tex/DATA/MORE.BIN@0x800.tim"),
           fs::copy_options::overwrite_existing);  // as the image holds it
  const testutil::TRun run = Timkit({"replace", "disc.bin", "--from", "tex"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("replaced DATA/TEX.BIN@0x1389"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("replaced sector-000003@0x10"), std::string::npos) << run.Out;
  // An unchanged TIM is counted in the summary but gets no line of its own.
  EXPECT_EQ(run.Out.find("replaced DATA/MORE.BIN@0x800"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("replaced 2 textures in disc.bin, 1 unchanged"), std::string::npos) << run.Out;
  EXPECT_TRUE(AllCodesCheck(ReadAll(Dir.Path("disc.bin"))));
  // Extracting again checks the result through the tool's own reading of the disc, in addition to
  // the sector codes.
  ASSERT_EQ(Timkit({"extract", "disc.bin", "--out-dir", "after"}).Status, 0);
  EXPECT_EQ(ReadAll(Dir.Path("after/DATA/TEX.BIN@0x1389.tim")), Edited(Eight, 0x5A));
  EXPECT_EQ(ReadAll(Dir.Path("after/sector-000003@0x10.tim")), Edited(Fifteen, 0x7));
  // One undo file puts all of it back.
  EXPECT_FALSE(fs::exists(Dir.Path("disc.bin.undo.2")));
  // The argument is the undo file, not the image.
  ASSERT_EQ(Timkit({"replace", "--undo", "disc.bin.undo"}).Status, 0);
  EXPECT_EQ(ReadAll(Dir.Path("disc.bin")), Original);
}

TEST_F(TimkitPatch, FromTakesAPngFolderAsExtractWritesIt) {
  // Out as PNG with a file a palette; one pixel of one picture painted with a colour it has; back in.
  ASSERT_EQ(Timkit({"extract", "--png", "--all-cluts", "disc.bin", "--out-dir", "png"}).Status, 0);
  const std::string edited = Dir.Path("png/DATA/TEX.BIN@0x1389.clut0.png");
  ASSERT_TRUE(fs::exists(edited)) << "extract names a PNG of each palette NAME.clutN.png";
  // The picture comes back as RGBA, four bytes a pixel, which is why the pixel positions below are
  // multiplied by 4.
  image::TPngPicture picture = image::ReadPngFile(edited);
  const std::size_t width = picture.Rgba.Width;
  // Copies the pixel at column 20, row 10 over the one at column 7, row 5. A colour taken from the
  // picture itself is in the palette already, so the edit can be turned back into an index without
  // changing the palette. The two pixels must differ, or the run would report no change.
  std::copy_n(picture.Rgba.Pixels.begin() + static_cast<std::ptrdiff_t>((10 * width + 20) * 4), 4,
              picture.Rgba.Pixels.begin() + static_cast<std::ptrdiff_t>((5 * width + 7) * 4));
  // Written under the same name, since the name tells replace which TIM and which palette the
  // picture belongs to.
  Dir.Write("png/DATA/TEX.BIN@0x1389.clut0.png", image::EncodePng(picture.Rgba, image::TPngContent::Palette));

  const testutil::TRun run = Timkit({"replace", "disc.bin", "--from", "png"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("1 pixel changed"), std::string::npos) << run.Out;
  // The whole folder was offered, but only the painted TIM counts as replaced; the PNGs of the
  // other two lead back to the bytes the disc has.
  EXPECT_NE(run.Out.find("replaced 1 texture in disc.bin, 2 unchanged"), std::string::npos) << run.Out;
  ASSERT_EQ(Timkit({"extract", "disc.bin", "--out-dir", "after"}).Status, 0);
  const Bytes before = timgen::EncodeTim(Eight), after = ReadAll(Dir.Path("after/DATA/TEX.BIN@0x1389.tim"));
  ASSERT_EQ(after.size(), before.size());
  // The pixels are the last thing in the TIM, so the total size less the pixel bytes gives where
  // they start; header and palette lie before.
  const std::size_t pixels = before.size() - Eight.Pixels.size();  // 8-bit: a byte a pixel
  for (std::size_t i = 0; i < before.size(); ++i)
    if (i != pixels + 5 * width + 7) {
      // Covers the header and the palette too: a way back from PNG that reordered the palette
      // would show up here even if the picture looked the same.
      ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
  // The painted pixel must hold the very index of the pixel it was copied from, in row 10, column
  // 20.
  EXPECT_EQ(after[pixels + 5 * width + 7], Eight.Pixels[10 * width + 20]);
}

struct TBadFolder : testutil::TNamedCase {
  // The path within the folder. It may replace one of the good files or add a new one.
  const char* File;  // added to a good folder
  int Mode;          // the card it holds, or -1 for bytes that are no TIM
  const char* Says;
};

class FromRefusal : public TimkitPatch, public ::testing::WithParamInterface<TBadFolder> {};

// The other files in the folder are valid edits, so an image that stays the same shows that the
// folder is checked as a whole before anything is written.
TEST_P(FromRefusal, OneBadFileLeavesTheImageUntouched) {
  const TBadFolder& c = GetParam();
  WriteEditedFolder("tex");
  // Runs after the good folder is written, so a bad file of the same name takes the good one's
  // place.
  Dir.Write(std::string("tex/") + c.File, c.Mode < 0 ? Bytes{1, 2, 3} : timgen::EncodeTim(Card(c.Mode)));
  const testutil::TRun run = Timkit({"replace", "disc.bin", "--from", "tex"});
  EXPECT_EQ(run.Status, 1) << run.Out;
  // The message names the file with the folder as it was given to --from, so the user can find it
  // among many.
  EXPECT_NE(run.Err.find(std::string("timkit: tex/") + c.File), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find(c.Says), std::string::npos) << run.Err;
  EXPECT_EQ(ReadAll(Dir.Path("disc.bin")), Original);
  EXPECT_FALSE(fs::exists(Dir.Path("disc.bin.undo")));
}

TEST_F(TimkitPatch, APatchIsNeverWrittenOverAnImage) {
  // Images named as patches are, so that only the check stands in the way.
  WriteEditedFolder("tex");
  Copy("disc.bin", "game.ppf");
  Copy("disc.bin", "edited.xdelta");
  // One run for each command that writes a patch or an image to a named output: replace --patch,
  // patch make, and patch apply -o. In each the output is also one of the inputs.
  const std::vector<std::vector<std::string>> runs = {
      {"replace", "game.ppf", "--from", "tex", "--patch", "game.ppf"},
      {"patch", "make", "game.ppf", "edited.xdelta", "edited.xdelta"},
      {"patch", "apply", "game.ppf", "game.ppf", "-o", "game.ppf"},
  };
  for (const std::vector<std::string>& args : runs) {
    const testutil::TRun run = Timkit(args);
    EXPECT_EQ(run.Status, 1) << args[0];
    EXPECT_NE(run.Err.find("image itself"), std::string::npos) << run.Err;
    // Both images are checked after each run, so damage from an earlier run cannot go unnoticed or
    // be blamed on a later one.
    EXPECT_EQ(ReadAll(Dir.Path("game.ppf")), Original);
    EXPECT_EQ(ReadAll(Dir.Path("edited.xdelta")), Original);
  }
}

// The first case puts the 4-bit card where the 8-bit one belongs. The second holds a valid TIM, so
// only its name can be the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Files, FromRefusal,
    ::testing::Values(TBadFolder{{"other_size"}, "DATA/TEX.BIN@0x1389.tim", 0, "does not fit"},
                      TBadFolder{{"no_such_name"}, "DATA/NONE.BIN@0x0.tim", 1, "lists no TIM of that name"},
                      TBadFolder{{"not_a_tim"}, "DATA/MORE.BIN@0x800.tim", -1, ""}),
    testutil::TCaseName());

// PPF files built from the layouts of each version apply to a copy of the
// image: new bytes in two sectors, one of them across a sector boundary.
struct THandPpf : testutil::TNamedCase {
  int Version;
  // Which optional parts the file carries: the block compared with the image, the old bytes stored
  // beside the new ones, and the file id text after the records.
  bool BlockCheck, Undo, FileId;
};

class HandMadePpf : public TimkitPatch, public ::testing::WithParamInterface<THandPpf> {};

// The expected image is built alongside the patch, so the tool's result is compared with bytes
// that did not pass through its own patch code.
TEST_P(HandMadePpf, Applies) {
  const THandPpf& c = GetParam();
  Bytes file = patchfiles::PpfHeader(c.Version, "by hand", Original, c.BlockCheck, c.Undo);
  Bytes expected = Original;
  // Adds one record to the patch and makes the same change in the expected image, which keeps the
  // two in step.
  const auto record = [&](std::uint64_t offset, const Bytes& bytes) {
    // The old bytes come from the original image and not from the one being edited, which is right
    // as long as the records do not overlap.
    Bytes old(Original.begin() + static_cast<std::ptrdiff_t>(offset),
              Original.begin() + static_cast<std::ptrdiff_t>(offset + bytes.size()));
    patchfiles::PpfRecord(file, c.Version, offset, bytes, c.Undo ? old : Bytes{});
    std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  // 20 * 2352 + 100 is 47140, or 0xb824, the first offset that info must print.
  record(20 * 2352 + 100, Bytes(200, 0xAB));
  // 22 * 2352 - 3 is 51741, or 0xca1d. Three bytes end sector 21 and three fall on the start of
  // sector 22, whose sync begins 00 FF FF anyway. So the two records change two sectors, 20 and
  // 21, and not three.
  record(22 * 2352 - 3, {1, 2, 3, 0x00, 0xFF, 0xFF});  // into sector 22, its sync as it is: unchanged
  if (c.FileId) patchfiles::PpfFileId(file, c.Version, "made by hand");
  Dir.Write("hand.ppf", file);

  const testutil::TRun info = Timkit({"patch", "info", "hand.ppf"});
  ASSERT_EQ(info.Status, 0) << info.Err;
  EXPECT_NE(info.Out.find("PPF " + std::to_string(c.Version) + ".0"), std::string::npos) << info.Out;
  // 200 and 6 bytes make the 206 of the total.
  EXPECT_NE(info.Out.find("records:     2, 206 bytes\n    at 0xb824, 200 bytes\n    at 0xca1d, 6 bytes\n"),
            std::string::npos)
      << info.Out;

  const testutil::TRun run = Timkit({"patch", "apply", "disc.bin", "hand.ppf"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(ReadAll(Dir.Path("disc.bin")), expected) << "the bytes as the patch says, codes and all";
  // The block check is named first when a file has both it and undo data, as ppf3_undo_file_id
  // does. With neither, the tool still applies the patch but says that nothing was checked.
  EXPECT_NE(run.Out.find(c.BlockCheck ? "by the PPF block check" : c.Undo ? "by the undo data" : "carries no check"),
            std::string::npos)
      << run.Out;
  // Without --fix-codes the mismatch is only reported, as the comparison above has just shown: the
  // bytes stay as the patch gives them.
  EXPECT_NE(run.Out.find("2 of the 2 sectors it changed hold EDC/ECC that do not match"), std::string::npos) << run.Out;
  ASSERT_EQ(Timkit({"replace", "--undo", "disc.bin.undo"}).Status, 0);
  EXPECT_EQ(ReadAll(Dir.Path("disc.bin")), Original);
}

// Undo data appears only under version 3 and the block check from version 2 on, as the formats
// allow. Version 1 is therefore the case that carries no check.
INSTANTIATE_TEST_SUITE_P(Layouts, HandMadePpf,
                         ::testing::Values(THandPpf{{"ppf1"}, 1, false, false, false},
                                           THandPpf{{"ppf2"}, 2, true, false, false},
                                           THandPpf{{"ppf2_file_id"}, 2, true, false, true},
                                           THandPpf{{"ppf3"}, 3, true, false, false},
                                           THandPpf{{"ppf3_undo_no_block_check"}, 3, false, true, false},
                                           THandPpf{{"ppf3_undo_file_id"}, 3, true, true, true}),
                         testutil::TCaseName());

// Applies a patch that changes data but not codes, then makes a new patch from the corrected
// result and applies that. The first must count two wrong sectors and the second none.
TEST_F(TimkitPatch, FixCodesComputesTheTouchedSectorsCodesAndCountsTheWrongOnes) {
  Bytes file = patchfiles::PpfHeader(3, "", Original);
  patchfiles::PpfRecord(file, 3, 20 * 2352 + 100, Bytes(50, 0xAB));                // user data: codes go stale
  const std::size_t sector = 21 * 2352;
  patchfiles::PpfRecord(file, 3, sector + 30, Bytes(10, 0xCD));                    // and here
  Dir.Write("stale.ppf", file);
  const testutil::TRun run = Timkit({"patch", "apply", "disc.bin", "stale.ppf", "--fix-codes"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("computed again in the 2 sectors it changed; 2 of them were wrong before"), std::string::npos)
      << run.Out;
  const Bytes after = ReadAll(Dir.Path("disc.bin"));
  EXPECT_TRUE(AllCodesCheck(after));
  // Offset 120 lies within the 50 bytes written from 100 on. Valid codes alone would also be found
  // on an image that the patch never reached.
  EXPECT_EQ(after[20 * 2352 + 120], 0xAB);

  // A patch that wrote the codes itself: none was wrong.
  Dir.Write("orig.bin", Original);
  // disc.bin now holds the patched data with correct codes, so a patch made from it carries both.
  ASSERT_EQ(Timkit({"patch", "make", "orig.bin", "disc.bin", "good.ppf"}).Status, 0);
  const testutil::TRun good = Timkit({"patch", "apply", "orig.bin", "good.ppf", "--fix-codes"});
  ASSERT_EQ(good.Status, 0) << good.Err;
  EXPECT_NE(good.Out.find("; 0 of them were wrong before"), std::string::npos) << good.Out;
  // Computing codes that are right already must change nothing, so both routes end in the same
  // image.
  EXPECT_EQ(ReadAll(Dir.Path("orig.bin")), after);
}

TEST_F(TimkitPatch, XdeltasOwnPatchesApply) {
  if (!Have("xdelta3")) GTEST_SKIP() << "xdelta3 is not installed";
  // Edits in several places, one large enough that xdelta3 compresses its sections with lzma.
  Bytes modified = Original;
  const Bytes noise = Random(30000, 9);
  // Sector 5 starts at 11760, and 30000 bytes reach into sector 17: one long run that cannot be
  // copied from the source.
  std::copy(noise.begin(), noise.end(), modified.begin() + 5 * 2352);
  // A second, small change close to the end of the image, far from the first.
  for (std::size_t i = 0; i < 40; ++i) modified[modified.size() - 1000 + i] ^= 0x55;
  // Small changes on either side of 64 kB boundaries, which the source is
  // read in: its copies between them start in one block and end in the next.
  ASSERT_GT(modified.size(), std::size_t{4} << 16);
  // Flips one byte 30 before and one 30 after 65536, 131072 and 196608. The assertion above makes
  // sure that the image reaches past these places.
  for (std::size_t b = 1; b < 4; ++b) modified[(b << 16) - 30] ^= 0x33, modified[(b << 16) + 30] ^= 0x33;
  Dir.Write("modified.bin", modified);
  // The same edit is encoded with xdelta3's default settings, with no secondary compression, and
  // with lzma at the highest level, so the sections are read both packed and plain.
  for (const char* options : {"", "-S none", "-S lzma -9"}) {
    SCOPED_TRACE(options);
    fs::remove(Dir.Path("theirs.xdelta"));
    ASSERT_EQ(std::system(("cd '" + Dir.Path() + "' && xdelta3 -e " + options + " -s disc.bin modified.bin theirs.xdelta")
                              .c_str()),
              0);
    // Each round needs the unpatched image again, as the last one was patched in place.
    Copy("disc.bin", "target.bin");
    const testutil::TRun run = Timkit({"patch", "apply", "target.bin", "theirs.xdelta"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("by the Adler-32 checksums"), std::string::npos) << run.Out;
    EXPECT_EQ(ReadAll(Dir.Path("target.bin")), modified);
    fs::remove(Dir.Path("target.bin.undo"));
  }
}

// Follows growth through the formats: PPF is refused when the patch is made, VCDIFF is refused in
// place, and VCDIFF to a copy works.
TEST_F(TimkitPatch, ImagesOfTwoSizes) {
  Bytes longer = Original;
  // 5000 bytes are two raw sectors and 296 bytes more, so the longer image does not end on a
  // sector boundary.
  const Bytes tail = Random(5000, 4);
  longer.insert(longer.end(), tail.begin(), tail.end());
  // Also changes a byte in the part that both images share, so the patch is more than an added
  // tail.
  longer[100] ^= 1;
  Dir.Write("longer.bin", longer);
  const testutil::TRun ppf = Timkit({"patch", "make", "disc.bin", "longer.bin", "grow.ppf"});
  EXPECT_EQ(ppf.Status, 1);
  EXPECT_NE(ppf.Err.find("a PPF patch keeps the size: write a .xdelta instead"), std::string::npos) << ppf.Err;
  // The refusal must come before the output is created, leaving no partial patch behind.
  EXPECT_FALSE(fs::exists(Dir.Path("grow.ppf")));
  ASSERT_EQ(Timkit({"patch", "make", "disc.bin", "longer.bin", "grow.xdelta"}).Status, 0);
  const testutil::TRun inPlace = Timkit({"patch", "apply", "disc.bin", "grow.xdelta"});
  EXPECT_EQ(inPlace.Status, 1);
  EXPECT_NE(inPlace.Err.find("--output writes it to a copy"), std::string::npos) << inPlace.Err;
  ASSERT_EQ(Timkit({"patch", "apply", "disc.bin", "grow.xdelta", "-o", "grown.bin"}).Status, 0);
  EXPECT_EQ(ReadAll(Dir.Path("grown.bin")), longer);
  if (Have("xdelta3")) {
    ASSERT_EQ(std::system(("cd '" + Dir.Path() + "' && xdelta3 -d -s disc.bin grow.xdelta peer.bin").c_str()), 0);
    EXPECT_EQ(ReadAll(Dir.Path("peer.bin")), longer);
  }
}

TEST_F(TimkitPatch, InfoNamesTheTimsAPatchTouches) {
  WriteEditedFolder("tex");
  ASSERT_EQ(Timkit({"replace", "disc.bin", "--from", "tex", "--patch", "mod.xdelta"}).Status, 0);
  // disc.bin is still the original, since --patch only wrote the patch. That is the image info
  // needs in order to find which TIMs the changes fall on.
  const testutil::TRun info = Timkit({"patch", "info", "mod.xdelta", "--image", "disc.bin"});
  ASSERT_EQ(info.Status, 0) << info.Err;
  EXPECT_NE(info.Out.find("VCDIFF"), std::string::npos) << info.Out;
  EXPECT_NE(info.Out.find("touches 3 TIMs:\n"), std::string::npos) << info.Out;
  EXPECT_NE(info.Out.find("sector-000003@0x10"), std::string::npos) << info.Out;
  EXPECT_NE(info.Out.find("DATA/TEX.BIN@0x1389"), std::string::npos) << info.Out;
  EXPECT_NE(info.Out.find("DATA/MORE.BIN@0x800"), std::string::npos) << info.Out;
}

// --json says what the text does, for scripts: every record, not only the
// first ten; the image's side only with --image; a failure as an object too.
TEST_F(TimkitPatch, InfoJsonHoldsTheFormatRecordsAndTouchedNames) {
  WriteEditedFolder("tex");
  // Sorted, with capitals before small letters, to match the sorted names that it is compared with
  // below.
  const std::vector<std::string> touched = {"DATA/MORE.BIN@0x800", "DATA/TEX.BIN@0x1389", "sector-000003@0x10"};
  for (const char* patch : {"mod.ppf", "mod.xdelta"}) {
    ASSERT_EQ(Timkit({"replace", "disc.bin", "--from", "tex", "--patch", patch}).Status, 0) << patch;
    const testutil::TRun run = Timkit({"patch", "info", "--json", patch, "--image", "disc.bin"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const nlohmann::json j = nlohmann::json::parse(run.Out);
    EXPECT_EQ(j["file"], patch);
    EXPECT_EQ(j["bytes"], fs::file_size(Dir.Path(patch)));
    std::vector<std::string> names = j["image"]["touches"];
    // Sorting first keeps the order in which the tool lists the names out of the test.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, touched) << patch;
    EXPECT_GT(j["image"]["changed_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_FALSE(j["image"]["checked_by"].is_null()) << "our patches carry a check of the image";
  }
  // Uses the patch left by the loop above, now without --image, so only what the file itself says
  // may appear.
  const nlohmann::json ppf = nlohmann::json::parse(Timkit({"patch", "info", "--json", "mod.ppf"}).Out);
  EXPECT_EQ(ppf["format"], "PPF 3.0");
  // 0x9320 is 16 * 2352 + 32, so the 1024 bytes checked lie within sector 16, where an ISO's
  // volume descriptors begin.
  EXPECT_EQ(ppf["block_check"], (nlohmann::json{{"offset", 0x9320}, {"bytes", 1024}}));
  EXPECT_EQ(ppf["undo_data"], true);
  EXPECT_FALSE(ppf.contains("image")) << "no image asked for";
  std::uint64_t sum = 0;
  // Adds up the listed records, so a list cut short would not match the total.
  for (const nlohmann::json& r : ppf["records"]) sum += r["bytes"].get<std::uint64_t>();
  EXPECT_EQ(ppf["record_bytes"], sum);
  const nlohmann::json xdelta = nlohmann::json::parse(Timkit({"patch", "info", "--json", "mod.xdelta"}).Out);
  EXPECT_EQ(xdelta["format"], "VCDIFF");
  EXPECT_EQ(xdelta["target_bytes"], Original.size());
  EXPECT_EQ(xdelta["checksummed_windows"], 3) << "each edited region's window carries its Adler-32";

  // A patch of more records than the text shows.
  Bytes many = patchfiles::PpfHeader(1, "many", Original);
  // Twelve records of one byte, 100 bytes apart. The last has i = 11 and so sits at 20 * 2352 +
  // 1100, the offset checked below. The patch is only read by info and never applied.
  for (std::uint64_t i = 0; i < 12; ++i) patchfiles::PpfRecord(many, 1, 20 * 2352 + 100 * i, {0xAB});
  Dir.Write("many.ppf", many);
  const nlohmann::json all = nlohmann::json::parse(Timkit({"patch", "info", "--json", "many.ppf"}).Out);
  EXPECT_EQ(all["description"], "many");
  ASSERT_EQ(all["records"].size(), 12u);
  EXPECT_EQ(all["records"][11], (nlohmann::json{{"offset", 20 * 2352 + 1100}, {"bytes", 1}}));

  Dir.Write("empty.ppf", Bytes{});
  const testutil::TRun bad = Timkit({"patch", "info", "--json", "empty.ppf"});
  EXPECT_EQ(bad.Status, 1);
  // With --json a failure is told twice: as the usual line on the error stream and as an object on
  // standard output, so a script can parse the output either way.
  EXPECT_EQ(bad.Err, "timkit: empty.ppf: an empty file is not a patch\n");
  EXPECT_EQ(nlohmann::json::parse(bad.Out), (nlohmann::json{{"file", "empty.ppf"}, {"error", "an empty file is not a patch"}}));
}

// A patch made for another image is refused, saying how it is known.
TEST_F(TimkitPatch, APatchForAnotherImageIsRefused) {
  Bytes other = Original;
  // Offset 500 is inside the 1024 bytes from 0x9320 that the block check compares, so one flipped
  // bit is enough.
  other[0x9320 + 500] ^= 1;  // another pressing: the block PPF checks differs
  // Flips bytes 24 to 87 of sector 20. The edit below is at byte 40 of that sector, so these bytes
  // are its close surroundings, which the xdelta patch copies from the source. The wrong copies
  // make the window's checksum fail.
  for (std::size_t i = 0; i < 64; ++i) other[20 * 2352 + 24 + i] ^= 0xFF;  // and bytes the VCDIFF window reads
  Dir.Write("other.bin", other);
  Bytes modified = Original;
  modified[20 * 2352 + 40] ^= 0x11;
  Dir.Write("modified.bin", modified);
  ASSERT_EQ(Timkit({"patch", "make", "disc.bin", "modified.bin", "mod.ppf"}).Status, 0);
  // The PPF case needs no outside program and so runs wherever the fixture does; the other joins
  // only when xdelta3 can make its patch.
  std::vector<std::pair<std::string, std::string>> cases = {{"mod.ppf", "the PPF block check"}};
  if (Have("xdelta3")) {
    ASSERT_EQ(std::system(("cd '" + Dir.Path() + "' && xdelta3 -e -s disc.bin modified.bin theirs.xdelta").c_str()), 0);
    cases.push_back({"theirs.xdelta", "the checksum of window 0"});
  }
  for (const auto& [patch, says] : cases) {
    const testutil::TRun run = Timkit({"patch", "apply", "other.bin", patch});
    EXPECT_EQ(run.Status, 1) << patch;
    EXPECT_NE(run.Err.find("timkit: " + patch + ": the patch was made for another image: " + says), std::string::npos)
        << run.Err;
    EXPECT_EQ(ReadAll(Dir.Path("other.bin")), other);
    // No undo file either: the mismatch must be found before the tool gets ready to write.
    EXPECT_FALSE(fs::exists(Dir.Path("other.bin.undo")));
  }
}

// Hostile patches: each refused with its reason, exit 1, nothing written.
struct THostile : testutil::TNamedCase {
  // Gets the original image because a PPF header holds a block of it and one case sets its offset
  // by the image's size. Being a plain function pointer, it takes only lambdas without captures.
  Bytes (*Make)(const Bytes& image);
  const char* Says;
};

// A header that fits the image, so a case built on it is refused for the damage it adds and not
// for a failed block check.
Bytes Ppf3(const Bytes& image) { return patchfiles::PpfHeader(3, "", image); }
// Puts the shortest header before the given window: the three magic bytes, version 0 and no flags.
// Cases that need a flag in the header write out all their bytes instead.
Bytes Vcdiff(std::initializer_list<std::uint8_t> window) {
  Bytes out = {0xD6, 0xC3, 0xC4, 0x00, 0x00};
  for (std::uint8_t b : window) out.push_back(b);
  return out;
}

// Each case damages one thing and leaves what is read before it valid, so that the intended check
// is the one reached. VCDIFF numbers carry seven bits a byte, highest first, with the top bit set
// on all but the last: 0x85 0x00 is 5 * 128 + 0, the 640 bytes that the window falsely claims.
const THostile HostileCases[] = {
    {{"empty"}, [](const Bytes&) { return Bytes{}; }, "an empty file is not a patch"},
    {{"not_a_patch"}, [](const Bytes&) { return Bytes(100, 'x'); }, "neither a PPF nor a VCDIFF"},
    {{"ppf_header_cut"}, [](const Bytes& i) { Bytes p = Ppf3(i); p.resize(40); return p; }, "header takes 60 bytes"},
    {{"ppf_block_cut"}, [](const Bytes& i) { Bytes p = Ppf3(i); p.resize(500); return p; }, "the file ends first"},
    {{"ppf_wrong_encoding"}, [](const Bytes& i) { Bytes p = Ppf3(i); p[5] = 0; return p; }, "encoding byte is 0"},
    {{"ppf_record_past_the_patch"},
     [](const Bytes& i) {
       Bytes p = Ppf3(i);
       patchfiles::PpfRecord(p, 3, 100, Bytes(200, 1));
       // Cuts into the record's data, so its length byte still promises 200 bytes that are no
       // longer there.
       p.resize(p.size() - 50);
       return p;
     },
     "runs past its end"},
    {{"ppf_offset_past_the_image"},
     [](const Bytes& i) {
       Bytes p = Ppf3(i);
       // The first two of the five bytes fit in the image and three do not, so checking the start
       // offset alone would miss it.
       patchfiles::PpfRecord(p, 3, i.size() - 2, Bytes(5, 1));
       return p;
     },
     "past the end of the image"},
    {{"ppf_offset_past_any_file"},
     [](const Bytes& i) {
       Bytes p = Ppf3(i);
       // The end of this record does not fit in 64 bits: UINT64_MAX - 1 plus 5 wraps round to 3. A
       // bound tested by plain addition would take it for a record near the start.
       patchfiles::PpfRecord(p, 3, UINT64_MAX - 1, Bytes(5, 1));
       return p;
     },
     "past any file"},
    {{"ppf_file_id_length_lies"},
     [](const Bytes& i) {
       Bytes p = Ppf3(i);
       patchfiles::PpfFileId(p, 3, "text");
       // Changes the stored length and not the text, so the id claims at least 255 bytes where
       // four were written.
       p[p.size() - 2] = 0xFF;
       return p;
     },
     "more than it holds"},
    {{"vcdiff_cut_in_header"}, [](const Bytes&) { return Bytes{0xD6, 0xC3, 0xC4, 0x00, 0x04, 0x20}; }, "ends inside its header"},
    {{"vcdiff_own_code_table"}, [](const Bytes&) { return Bytes{0xD6, 0xC3, 0xC4, 0x00, 0x02, 0x01, 0x00}; }, "code table of its own"},
    {{"vcdiff_window_longer_than_the_file"}, [](const Bytes&) { return Vcdiff({0x00, 0x85, 0x00, 0x01}); }, "says it takes 640 bytes"},
    {{"vcdiff_huge_window"}, [](const Bytes&) { return Vcdiff({0x00, 0x06, 0x88, 0x80, 0x80, 0x80, 0x00, 0x00}); }, "in one window"},
    {{"vcdiff_sections_do_not_add_up"}, [](const Bytes&) { return Vcdiff({0x00, 0x05, 0x01, 0x00, 0x05, 0x00, 0x00}); }, "do not add up"},
    {{"vcdiff_copy_before_made"},
     [](const Bytes&) { return Vcdiff({0x00, 0x07, 0x04, 0x00, 0x00, 0x01, 0x01, 0x14, 0x00}); },
     "copies bytes it has not made yet"},
    {{"vcdiff_source_past_the_image"},
     [](const Bytes&) { return Vcdiff({0x01, 0x84, 0x00, 0xFF, 0xFF, 0x7F, 0x07, 0x04, 0x00, 0x00, 0x01, 0x01, 0x14, 0x00}); },
     "reads the source up to byte"},
    {{"vcdiff_djw_sections"},
     [](const Bytes&) { return Bytes{0xD6, 0xC3, 0xC4, 0x00, 0x01, 0x01, 0x00, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00}; },
     "compressed with djw"},
    {{"vcdiff_lzma_that_is_not"},
     [](const Bytes&) {
       // The lengths are consistent, so the refusal has to come from the lzma decoder: 5 bytes of
       // lengths and flags, 4 of data and 1 of instructions make the 10 declared. The bytes 1, 2,
       // 3 are no lzma stream.
       return Bytes{0xD6, 0xC3, 0xC4, 0x00, 0x01, 0x02, 0x00, 0x0A, 0x01, 0x01, 0x04, 0x01, 0x00, 0x01, 1, 2, 3, 0x02};
     },
     "does not decompress"},
    {{"vcdiff_number_too_large"},
     [](const Bytes&) {
       // The number has more seven-bit digits than 64 bits can hold, so the reader must stop at
       // the overflow and not carry on with a wrapped value.
       return Vcdiff({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00});
     },
     "larger than any file"},
};

class HostilePatch : public TimkitPatch, public ::testing::WithParamInterface<THostile> {};

TEST_P(HostilePatch, IsRefusedAndNothingIsWritten) {
  Dir.Write("hostile.patch", GetParam().Make(Original));
  // Applies in place, applies to a copy and only describes. The info run is given the image as
  // well, since some cases are wrong only in relation to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"patch", "apply", "disc.bin", "hostile.patch"},
        std::vector<std::string>{"patch", "apply", "disc.bin", "hostile.patch", "-o", "copy.bin"},
        std::vector<std::string>{"patch", "info", "hostile.patch", "--image", "disc.bin"}}) {
    const testutil::TRun run = Timkit(args);
    EXPECT_EQ(run.Status, 1) << args[1] << ": " << run.Out;
    // rfind with position 0 matches only at the very start, so the reason must be the first thing
    // printed, after the program and file name.
    EXPECT_EQ(run.Err.rfind("timkit: hostile.patch: ", 0), 0u) << run.Err;
    EXPECT_NE(run.Err.find(GetParam().Says), std::string::npos) << run.Err;
  }
  EXPECT_EQ(ReadAll(Dir.Path("disc.bin")), Original);
  // The exact listing rules out copy.bin, an undo file and any leftover temporary file in one
  // check.
  EXPECT_EQ(Dir.Entries(), (std::vector<std::string>{"disc.bin", "disc.iso", "hostile.patch", "src"}));
}

INSTANTIATE_TEST_SUITE_P(Patches, HostilePatch, ::testing::ValuesIn(HostileCases), testutil::TCaseName());

TEST_F(TimkitPatch, AHugeFileIsRefusedUnread) {
  {
    // The inner block closes the stream before the resize, so the five bytes are on disk by then.
    // They are the start of a PPF 3 file, which leaves size as the reason for refusal.
    std::ofstream huge(Dir.Path("huge.ppf"), std::ios::binary);
    huge << "PPF30";
  }
  // One byte over the limit, as 1 << 30 is exactly 1024 MB. Extending the file writes no data, so
  // the test takes hardly any disk space.
  fs::resize_file(Dir.Path("huge.ppf"), (std::uint64_t{1} << 30) + 1);  // sparse
  const testutil::TRun run = Timkit({"patch", "apply", "disc.bin", "huge.ppf"});
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("timkit reads none larger than 1024 MB"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadAll(Dir.Path("disc.bin")), Original);
}

// replace's fault injection, repeated for patch apply: the k-th write of
// the program fails, alone or with every one after it, and the image is
// unchanged or put back by --undo; and a kill between the undo file and
// the image's first write loses nothing.
TEST_F(TimkitPatch, EveryFailedWriteLeavesTheImageUnchangedOrRestorable) {
  if (!Have("strace")) GTEST_SKIP() << "strace is not installed";
  WriteEditedFolder("tex");
  ASSERT_EQ(Timkit({"replace", "disc.bin", "--from", "tex", "--patch", "mod.ppf"}).Status, 0);
  // --fix-codes is included so that writes of computed codes are put through the failures too.
  const std::vector<std::string> apply = {"patch", "apply", "disc.bin", "mod.ppf", "--fix-codes"};
  writefaults::ExpectEveryFailedWriteLosesNothing(TIMKIT_PATH, apply, Dir.Path(), "disc.bin");

  // The signal comes at the first matching call, when the undo file is complete and the image has
  // not been touched, as the checks below confirm.
  const testutil::TRun killed = writefaults::Injected(TIMKIT_PATH, apply, "signal=KILL:when=1", Dir.Path());
  EXPECT_NE(killed.Status, 0);
  EXPECT_EQ(ReadAll(Dir.Path("disc.bin")), Original);
  // The undo file must be there although the image is still unchanged: it has to exist before the
  // first write to the image, or a kill during that write could not be put right.
  ASSERT_TRUE(fs::exists(Dir.Path("disc.bin.undo")));
  const testutil::TRun back = Timkit({"replace", "--undo", "disc.bin.undo"});
  // Undoing a patch that never reached the image counts as success, so a user can run it after a
  // crash without knowing how far the program got.
  ASSERT_EQ(back.Status, 0) << back.Err;
  EXPECT_NE(back.Out.find("holds its original bytes already"), std::string::npos) << back.Out;
}

}  // namespace
