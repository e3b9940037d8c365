// Writing bytes back into raw images and plain files: only the user data
// changes where the bytes lie, every touched sector's codes check, the undo
// file puts every byte back, and no failure loses the original.
#include "disc/Patch.h"

#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <string>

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

// A write large enough for its sector codes and undo checks to be spread
// over several threads: every sector's codes check, the bytes between the
// pieces stay, and the undo file puts the whole back.
TEST(PatchTest, AWriteSpreadOverThreadsIsCodedAndUndoneWhole) {
  testutil::TTempFolder folder;
  constexpr std::uint32_t Sectors = 1600;
  const Bytes before = RawImage(Sectors);
  const std::string image = folder.Write("GAME.bin", before);
  disc::TPatch patch{image, disc::RawSectorSize, {}};
  Bytes expected = before;
  // Every sector but the first few: 700 bytes in each, at a place of its own.
  for (std::uint32_t s = 5; s < Sectors; ++s) {
    const std::size_t at = UserAt(s, (s * 37) % (2048 - 700));
    patch.Pieces.push_back({at, Bytes(700, static_cast<std::uint8_t>(s))});
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(at), expected.begin() + static_cast<std::ptrdiff_t>(at + 700),
              static_cast<std::uint8_t>(s));
  }
  const disc::TPatchReport report = disc::ApplyPatch(patch);
  EXPECT_EQ(report.SectorsRecoded, Sectors - 5);
  const Bytes after = testutil::ReadAll(image);
  ASSERT_EQ(after.size(), before.size());
  for (std::uint32_t s = 0; s < Sectors; ++s) {
    const std::size_t from = std::size_t{s} * disc::RawSectorSize;
    ASSERT_TRUE(disc::CheckSectorCodes(after.data() + from)) << "sector " << s;
    // The codes were computed again; everything before them is as planned.
    ASSERT_TRUE(std::equal(after.begin() + static_cast<std::ptrdiff_t>(from),
                           after.begin() + static_cast<std::ptrdiff_t>(from + 2072),
                           expected.begin() + static_cast<std::ptrdiff_t>(from)))
        << "sector " << s;
  }
  disc::UndoPatch(report.UndoPath);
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

// Pieces come in any order and may overlap: each is written in the order
// given, a later one over an earlier one, into the region that holds it;
// the undo file puts every byte back.
TEST(PatchTest, PiecesInAnyOrderAreWrittenInTheirOrderAndUndone) {
  testutil::TTempFolder folder;
  Bytes plain(3 * disc::UndoBlockSize + 300);
  std::iota(plain.begin(), plain.end(), 0);
  const std::string file = folder.Write("FONT.DAT", plain);
  disc::TPatch patch{file, 0, {}};
  patch.Pieces.push_back({1300, Bytes(100, 0x33)});  // the second region
  patch.Pieces.push_back({10, Bytes(600, 0x11)});    // the first, across a block's end
  patch.Pieces.push_back({500, Bytes(20, 0x22)});    // over the end of the one before
  patch.Pieces.push_back({1390, Bytes(0, 0)});       // empty: nothing
  const disc::TPatchReport report = disc::ApplyPatch(patch);
  Bytes expected = plain;
  std::fill(expected.begin() + 10, expected.begin() + 610, 0x11);
  std::fill(expected.begin() + 500, expected.begin() + 520, 0x22);
  std::fill(expected.begin() + 1300, expected.begin() + 1400, 0x33);
  EXPECT_EQ(testutil::ReadAll(file), expected);
  EXPECT_EQ(report.BytesWritten, 700u);
  const disc::TUndoReport undo = disc::UndoPatch(report.UndoPath);
  EXPECT_EQ(undo.Regions, 2u);
  EXPECT_EQ(testutil::ReadAll(file), plain);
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

// ---- Writes cut short ----

// An image, a patch of several regions (a piece across a sector boundary,
// one inside a sector, one in a sector further on), and the image once the
// patch is in.
struct TPatched {
  std::string Image;
  Bytes Before, After;
  std::string UndoPath;
  std::vector<std::pair<std::size_t, std::size_t>> Regions;  // [begin, end) in the file, in the order written
};

TPatched PatchSeveralRegions(const testutil::TTempFolder& folder, std::size_t sectorSize) {
  TPatched p;
  if (sectorSize == disc::RawSectorSize) {
    p.Before = RawImage(12);
  } else {
    p.Before.resize(12 * 2048);
    for (std::size_t i = 0; i < p.Before.size(); ++i) p.Before[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  }
  p.Image = folder.Write("GAME.bin", p.Before);
  const auto at = [&](std::uint32_t sector, std::size_t within) {
    return sectorSize == disc::RawSectorSize ? UserAt(sector, within) : sector * 2048 + within;
  };
  disc::TPatch patch{p.Image, sectorSize, {}};
  patch.Pieces.push_back({at(1, 1900), Bytes(2500, 0xA1)});  // sectors 1 and 2
  patch.Pieces.push_back({at(5, 700), Bytes(90, 0xB2)});
  patch.Pieces.push_back({at(9, 0), Bytes(2048, 0xC3)});
  p.UndoPath = disc::ApplyPatch(patch).UndoPath;
  p.After = testutil::ReadAll(p.Image);
  // The regions written: the whole sectors of a raw image, else the pieces.
  for (const disc::TPatchPiece& piece : patch.Pieces) {
    std::size_t begin = piece.FileOffset, end = begin + piece.Bytes.size();
    if (sectorSize == disc::RawSectorSize) {
      begin -= begin % disc::RawSectorSize;
      end = (end + disc::RawSectorSize - 1) / disc::RawSectorSize * disc::RawSectorSize;
    }
    p.Regions.push_back({begin, end});
  }
  return p;
}

class PatchTorn : public ::testing::TestWithParam<std::size_t> {};

// The write stopped after `cut` bytes of the regions, in the order they are
// written: at every block boundary, and 1, 100 and 511 bytes past it. Each
// torn image goes back to the original, byte for byte.
TEST_P(PatchTorn, AWriteCutAnywhereIsPutBackByteForByte) {
  testutil::TTempFolder folder;
  const TPatched p = PatchSeveralRegions(folder, GetParam());
  ASSERT_EQ(p.Regions.size(), 3u);
  std::vector<std::size_t> cuts;
  std::size_t total = 0;
  for (const auto& [begin, end] : p.Regions) {
    for (std::size_t at = begin; at < end; ++at)
      if (at % disc::UndoBlockSize == 0 || at == begin)
        for (std::size_t past : {0, 1, 100, 511})
          if (at + past < end) cuts.push_back(total + (at - begin) + past);
    total += end - begin;
  }
  cuts.push_back(total);
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total) + " bytes");
    Bytes torn = p.Before;
    std::size_t left = cut;
    for (const auto& [begin, end] : p.Regions) {
      const std::size_t n = std::min(left, end - begin);
      std::copy(p.After.begin() + begin, p.After.begin() + begin + n, torn.begin() + begin);
      left -= n;
    }
    folder.Write("GAME.bin", torn);
    const disc::TUndoReport report = disc::UndoPatch(p.UndoPath);
    ASSERT_EQ(testutil::ReadAll(p.Image), p.Before);
    // Bytes a write leaves as they were (a sector's sync and header) cut nothing.
    EXPECT_EQ(report.AlreadyOriginal, torn == p.Before);
    EXPECT_EQ(report.Torn, torn != p.Before && torn != p.After);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, PatchTorn, ::testing::Values(disc::RawSectorSize, std::size_t{0}),
                         [](const auto& info) { return info.param ? "raw" : "plain"; });

// Pages reach the disc in any order after a power loss: any blocks new, the
// rest old, one of them half written.
TEST(PatchTest, BlocksNewAndOldInAnyOrderArePutBack) {
  testutil::TTempFolder folder;
  const TPatched p = PatchSeveralRegions(folder, disc::RawSectorSize);
  Bytes torn = p.Before;
  for (const auto& [begin, end] : p.Regions)
    for (std::size_t at = begin; at < end; ++at)
      if ((at / disc::UndoBlockSize) % 3 != 1) torn[at] = p.After[at];
  const std::size_t half = p.Regions[1].first + 3;  // some bytes of one block new, the rest old
  std::copy(p.After.begin() + half, p.After.begin() + half + 40, torn.begin() + half);
  folder.Write("GAME.bin", torn);
  EXPECT_TRUE(disc::UndoPatch(p.UndoPath).Torn);
  EXPECT_EQ(testutil::ReadAll(p.Image), p.Before);
}

struct TChange : testutil::TNamedCase {
  std::function<void(Bytes& image, const TPatched& p)> Make;
  const char* Says;
};

class PatchChangedSince : public ::testing::TestWithParam<TChange> {};

TEST_P(PatchChangedSince, IsRefusedSayingWhereAndNothingChanges) {
  testutil::TTempFolder folder;
  const TPatched p = PatchSeveralRegions(folder, disc::RawSectorSize);
  Bytes image = p.After;
  GetParam().Make(image, p);
  folder.Write("GAME.bin", image);
  try {
    disc::UndoPatch(p.UndoPath);
    FAIL() << "put back";
  } catch (const rtl::EToolError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().Says), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("nothing changed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(testutil::ReadAll(p.Image), image);
}

INSTANTIATE_TEST_SUITE_P(
    Images, PatchChangedSince,
    ::testing::Values(
        // A byte that is neither the old nor the new one, in sector 5.
        TChange{{"a_byte_of_neither"},
                [](Bytes& image, const TPatched&) { image[UserAt(5, 720)] = 0x5A; },
                "sector 5 (byte 0x"},
        // Two blocks each half new: only one block can be being written at once.
        TChange{{"two_blocks_half_written"},
                [](Bytes& image, const TPatched& p) {
                  for (std::size_t block : {UserAt(2, 0), UserAt(9, 0)}) {
                    block += disc::UndoBlockSize - block % disc::UndoBlockSize;
                    std::copy(p.Before.begin() + block + 200, p.Before.begin() + block + 512, image.begin() + block + 200);
                  }
                },
                "are both part old, part new"},
        // Written over again since, with other bytes.
        TChange{{"patched_again"},
                [](Bytes& image, const TPatched& p) {
                  for (std::size_t i = p.Regions[2].first + 24; i < p.Regions[2].first + 2072; ++i) image[i] ^= 0xFF;
                },
                "is neither the old nor the new bytes: changed since"},
        TChange{{"another_size"}, [](Bytes& image, const TPatched&) { image.resize(image.size() + 2352); },
                "another size"}),
    testutil::TCaseName());

TEST(PatchTest, AReadOnlyImageIsRefusedUnlessTold) {
  testutil::TTempFolder folder;
  const Bytes before = RawImage(3);
  const std::string image = folder.Write("GAME.bin", before);
  ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
  disc::TPatch patch{image, disc::RawSectorSize, {{UserAt(1, 5), Bytes(4, 7)}}};
  // Root may write any file; a master copy kept read-only must still be refused.
  try {
    disc::ApplyPatch(patch);
    FAIL() << "written";
  } catch (const rtl::EToolError& e) {
    EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
  }
  EXPECT_EQ(testutil::ReadAll(image), before);
  EXPECT_NE(::access((image + ".undo").c_str(), F_OK), 0);
  if (::geteuid() != 0) return;  // only root can go on to write it
  patch.WriteReadOnly = true;
  const disc::TPatchReport report = disc::ApplyPatch(patch);
  EXPECT_THROW(disc::UndoPatch(report.UndoPath), rtl::EToolError);
  disc::UndoPatch(report.UndoPath, {}, true);
  EXPECT_EQ(testutil::ReadAll(image), before);
}

// ---- The undo file itself ----

// Every byte of an undo file is covered by a check: any one changed, or the
// file cut at any length, is refused before the image is touched, and a
// damaged block is named.
TEST(UndoFileTest, DamageAnywhereIsFoundAndNamed) {
  testutil::TTempFolder folder;
  const TPatched p = PatchSeveralRegions(folder, disc::RawSectorSize);
  const Bytes undo = testutil::ReadAll(p.UndoPath);
  const disc::TUndo decoded = disc::DecodeUndo({undo.data(), undo.size()});
  EXPECT_EQ(disc::EncodeUndo(decoded), undo);
  for (std::size_t length = 0; length < undo.size(); ++length)
    ASSERT_THROW(disc::DecodeUndo({undo.data(), length}), rtl::EToolError) << "cut to " << length;
  std::size_t named = 0;
  for (std::size_t i = 0; i < undo.size(); ++i) {
    Bytes damaged = undo;
    damaged[i] ^= 0x10;
    try {
      disc::DecodeUndo({damaged.data(), damaged.size()});
      FAIL() << "byte " << i << " changed and not found";
    } catch (const rtl::EToolError& e) {
      named += std::string(e.what()).find("damaged in block") != std::string::npos;
    }
  }
  EXPECT_GT(named, undo.size() / 2) << "a damaged block's bytes should be named as its";
  // Nothing was written on the way.
  EXPECT_EQ(testutil::ReadAll(p.Image), p.After);
}

void PutLong(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Undo files written before blocks had their own checks stay good: the
// user may have one from an earlier replace.
TEST(UndoFileTest, AFileOfTheFirstVersionStillPutsTheImageBack) {
  testutil::TTempFolder folder;
  const Bytes before = RawImage(3);
  const std::string image = folder.Write("GAME.bin", before);
  Bytes patched = before;
  std::fill(patched.begin() + UserAt(1, 0), patched.begin() + UserAt(1, 8), 0x44);
  disc::WriteSectorCodes(patched.data() + disc::RawSectorSize, disc::SectorKindOf(patched.data() + disc::RawSectorSize));
  folder.Write("GAME.bin", patched);
  const std::uint8_t* old = before.data() + disc::RawSectorSize;
  // Magic, version 1, path, size, one region: offset, length, checks of the old and new bytes, the old bytes; a check of all.
  Bytes v1 = {'M', 'O', 'R', 'V', 'I', 'K', '-', 'U', 'N', 'D', 'O', '\n'};
  PutLong(v1, 1);
  PutLong(v1, static_cast<std::uint32_t>(image.size()));
  v1.insert(v1.end(), image.begin(), image.end());
  PutLong(v1, static_cast<std::uint32_t>(before.size()));
  PutLong(v1, 0);
  PutLong(v1, 1);
  PutLong(v1, static_cast<std::uint32_t>(disc::RawSectorSize));
  PutLong(v1, 0);
  PutLong(v1, static_cast<std::uint32_t>(disc::RawSectorSize));
  PutLong(v1, disc::ComputeEdc(old, disc::RawSectorSize));
  PutLong(v1, disc::ComputeEdc(patched.data() + disc::RawSectorSize, disc::RawSectorSize));
  v1.insert(v1.end(), old, old + disc::RawSectorSize);
  PutLong(v1, disc::ComputeEdc(v1.data(), v1.size()));
  const std::string undo = folder.Write("GAME.bin.undo", v1);
  disc::UndoPatch(undo);
  EXPECT_EQ(testutil::ReadAll(image), before);
}

}  // namespace
