// Writing bytes back into raw images and plain files: only the user data
// changes where the bytes lie, every touched sector's codes check, the undo
// file puts every byte back, and no failure loses the original.
#include "disc/Patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <numeric>

#include "disc/SectorCodes.h"
#include "disc/Sectors.h"
#include "tests/support/DiscImages.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sectors 0..count-1 of counting user data; sector `form2` (if any) a Form 2
// one, and sector `broken` (if any) with codes that do not check, as real
// discs' licence sectors have.
Bytes RawImage(std::uint32_t count, std::uint32_t form2 = UINT32_MAX, std::uint32_t broken = UINT32_MAX) {
  Bytes raw;
  for (std::uint32_t s = 0; s < count; ++s) {
    Bytes data(s == form2 ? 2324 : 2048);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + s);
    discimages::AppendRawSector(raw, s, data.data(), s == form2);
    if (s == broken) raw[raw.size() - 1] ^= 0xFF;
  }
  return raw;
}

std::size_t UserAt(std::uint32_t sector, std::size_t within) { return sector * disc::RawSectorSize + 24 + within; }

TEST(PatchTest, RawImageChangesOnlyTheUserDataAndCodesOfTouchedSectors) {
  testutil::TTempFolder folder;
  const Bytes before = RawImage(6, 4, 5);
  const std::string image = folder.Write("GAME.bin", before);
  // 100 bytes ending sector 1's user data and 50 starting sector 2's: a TIM across a boundary.
  disc::TPatch patch{image, disc::RawSectorSize, {}};
  patch.Pieces.push_back({UserAt(1, 2048 - 100), Bytes(100, 0xAA)});
  patch.Pieces.push_back({UserAt(2, 0), Bytes(50, 0xBB)});
  const disc::TPatchReport report = disc::ApplyPatch(patch);
  EXPECT_EQ(report.FirstSector, 1u);
  EXPECT_EQ(report.SectorsTouched, 2u);
  EXPECT_EQ(report.SectorsRecoded, 2u);
  EXPECT_EQ(report.UndoPath, image + ".undo");

  const Bytes after = testutil::ReadAll(image);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::uint32_t sector = static_cast<std::uint32_t>(i / disc::RawSectorSize);
    const bool inPatch = (i >= UserAt(1, 2048 - 100) && i < UserAt(1, 2048)) || (i >= UserAt(2, 0) && i < UserAt(2, 50));
    const bool codes = (sector == 1 || sector == 2) && i % disc::RawSectorSize >= 2072;
    if (!inPatch && !codes) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " changed";
    }
  }
  for (std::uint32_t s = 0; s < 5; ++s) {
    EXPECT_TRUE(disc::CheckSectorCodes(after.data() + s * disc::RawSectorSize)) << s;
  }
  // The sector whose codes were wrong before is left as it was.
  EXPECT_FALSE(disc::CheckSectorCodes(after.data() + 5 * disc::RawSectorSize));

  const disc::TUndoReport undo = disc::UndoPatch(report.UndoPath);
  EXPECT_FALSE(undo.AlreadyOriginal);
  EXPECT_EQ(testutil::ReadAll(image), before);
}

TEST(PatchTest, Form2SectorsKeepAZeroEdcAndPlainFilesTakeTheBytesAsTheyAre) {
  testutil::TTempFolder folder;
  Bytes raw = RawImage(3, 1);
  std::fill(raw.begin() + disc::RawSectorSize + 2348, raw.begin() + 2 * disc::RawSectorSize, 0);  // mastered with none
  const std::string image = folder.Write("XA.bin", raw);
  disc::TPatch patch{image, disc::RawSectorSize, {{UserAt(1, 10), Bytes(20, 0x11)}}};
  disc::ApplyPatch(patch);
  const Bytes after = testutil::ReadAll(image);
  EXPECT_EQ(Bytes(after.begin() + disc::RawSectorSize + 2348, after.begin() + 2 * disc::RawSectorSize), Bytes(4, 0));
  EXPECT_TRUE(disc::CheckSectorCodes(after.data() + disc::RawSectorSize));

  Bytes plain(5000);
  std::iota(plain.begin(), plain.end(), 0);
  const std::string file = folder.Write("FONT.DAT", plain);
  disc::ApplyPatch({file, 0, {{4000, Bytes(3, 0xEE)}}});
  Bytes expected = plain;
  std::fill(expected.begin() + 4000, expected.begin() + 4003, 0xEE);
  EXPECT_EQ(testutil::ReadAll(file), expected);
}

TEST(PatchTest, UndoFilesAreNeverOverwrittenAndRefuseAnotherImage) {
  testutil::TTempFolder folder;
  const Bytes before = RawImage(3);
  const std::string image = folder.Write("GAME.bin", before);
  const disc::TPatchReport first = disc::ApplyPatch({image, disc::RawSectorSize, {{UserAt(0, 0), Bytes(8, 1)}}});
  const Bytes middle = testutil::ReadAll(image);
  const disc::TPatchReport second = disc::ApplyPatch({image, disc::RawSectorSize, {{UserAt(2, 0), Bytes(8, 2)}}});
  EXPECT_EQ(first.UndoPath, image + ".undo");
  EXPECT_EQ(second.UndoPath, image + ".undo.2");
  EXPECT_THROW(disc::ApplyPatch({image, disc::RawSectorSize, {{UserAt(1, 0), Bytes(8, 3)}}}, first.UndoPath),
               rtl::EToolError);
  EXPECT_EQ(disc::FreeUndoPath(image), image + ".undo.3");

  // Each undo file knows its own region: undone newest first, both go back.
  disc::UndoPatch(second.UndoPath);
  EXPECT_EQ(testutil::ReadAll(image), middle);
  disc::UndoPatch(first.UndoPath);
  EXPECT_EQ(testutil::ReadAll(image), before);
  // Again: the image holds the original already.
  EXPECT_TRUE(disc::UndoPatch(first.UndoPath).AlreadyOriginal);

  // Another image in the region: refused, nothing changed.
  Bytes other = before;
  other[UserAt(0, 3)] ^= 0x40;
  const std::string otherPath = folder.Write("OTHER.bin", other);
  EXPECT_THROW(disc::UndoPatch(first.UndoPath, otherPath), rtl::EToolError);
  EXPECT_EQ(testutil::ReadAll(otherPath), other);
  // A damaged undo file is refused.
  Bytes undo = testutil::ReadAll(first.UndoPath);
  undo[undo.size() / 2] ^= 1;
  EXPECT_THROW(disc::UndoPatch(folder.Write("damaged.undo", undo)), rtl::EToolError);
}

TEST(PatchTest, AFailedCheckPutsTheOldBytesBack) {
  testutil::TTempFolder folder;
  const Bytes before = RawImage(2);
  const std::string image = folder.Write("GAME.bin", before);
  try {
    disc::ApplyPatch({image, disc::RawSectorSize, {{UserAt(0, 0), Bytes(8, 9)}}}, {},
                     [] { throw rtl::EToolError("the TIM read back differs"); });
    FAIL() << "no failure";
  } catch (const disc::EPatchFailed& e) {
    EXPECT_EQ(e.State, disc::TImageState::Unchanged);
    EXPECT_STREQ(e.what(), "the TIM read back differs");
  }
  EXPECT_EQ(testutil::ReadAll(image), before);
  EXPECT_NE(::access((image + ".undo").c_str(), F_OK), 0) << "an undo file of nothing was left";
}

TEST(PatchTest, ACopyIsPatchedAndTheImageOnlyRead) {
  testutil::TTempFolder folder;
  const Bytes before = RawImage(3);
  const std::string image = folder.Write("GAME.bin", before);
  ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
  const std::string out = folder.Path("NEW.bin");
  const disc::TPatchReport report = disc::ApplyPatchToCopy({image, disc::RawSectorSize, {{UserAt(1, 5), Bytes(4, 7)}}}, out);
  EXPECT_TRUE(report.UndoPath.empty());
  EXPECT_EQ(testutil::ReadAll(image), before);
  const Bytes copy = testutil::ReadAll(out);
  ASSERT_EQ(copy.size(), before.size());
  EXPECT_EQ(copy[UserAt(1, 5)], 7);
  EXPECT_TRUE(disc::CheckSectorCodes(copy.data() + disc::RawSectorSize));
  // In place, a read-only image is refused before anything is written.
  if (::geteuid() != 0) {
    EXPECT_THROW(disc::ApplyPatch({image, disc::RawSectorSize, {{UserAt(1, 5), Bytes(4, 7)}}}), rtl::EToolError);
    EXPECT_NE(::access((image + ".undo").c_str(), F_OK), 0);
  }
}

}  // namespace
