// PPF files of each version, built from their layouts, read field by
// field: what `timkit patch info` shows and `patch apply` writes.
#include <gtest/gtest.h>

#include "patch/Ppf.h"
#include "tests/support/PatchFiles.h"
#include "tests/support/TestSupport.h"

namespace {

using patchfiles::Bytes;

// Reaches past the 1,024 bytes at 0x9320 that the block check covers. The pattern repeats only
// every 256 bytes, so a block taken from a few bytes off does not match.
Bytes Image() {
  Bytes image(0x9320 + 4096);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}

patch::TPpf Read(const Bytes& file) { return patch::ReadPpf({file.data(), file.size()}); }
// Copies a record's bytes into a plain vector, to compare with the literals in the tests.
Bytes Of(const patch::TPpfBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

TEST(Ppf, EachVersionsHeaderAndRecords) {
  const Bytes image = Image();
  for (int version = 1; version <= 3; ++version) {
    SCOPED_TRACE("PPF " + std::to_string(version) + ".0");
    Bytes file = patchfiles::PpfHeader(version, "Trainer +10", image);
    // The higher offset goes first: records must come back in file order, not sorted. It also lies
    // past the end of the image, which the reader never sees.
    patchfiles::PpfRecord(file, version, 0x15F9D0, {1, 2, 3});
    patchfiles::PpfRecord(file, version, 0x10, {9});
    const patch::TPpf ppf = Read(file);
    EXPECT_EQ(ppf.Version, version);
    EXPECT_EQ(ppf.Description, "Trainer +10");
    ASSERT_EQ(ppf.Records.size(), 2u);
    EXPECT_EQ(ppf.Records[0].Offset, 0x15F9D0u);
    EXPECT_EQ(Of(ppf.Records[0].Bytes), (Bytes{1, 2, 3}));
    EXPECT_EQ(ppf.Records[1].Offset, 0x10u);
    // Version 1 has no block check; versions 2 and 3 do.
    EXPECT_EQ(ppf.BlockCheck, version >= 2);
    if (version >= 2) {
      EXPECT_EQ(ppf.Block, Bytes(image.begin() + 0x9320, image.begin() + 0x9320 + 1024));
    }
    if (version == 2) {
      EXPECT_EQ(ppf.ImageSize, image.size());
    }
  }
}

TEST(Ppf, Version1RunsAByte) {
  // Offset 0x0015F9D0, 0x10 bytes of 0xFF: D0 F9 15 00 00 FF 10.
  Bytes file = patchfiles::PpfHeader(1, "", {});
  // The offset is stored low byte first. The 0x00 where a record has its length marks a run: the
  // byte to repeat follows, then the count.
  file.insert(file.end(), {0xD0, 0xF9, 0x15, 0x00, 0x00, 0xFF, 0x10});
  const patch::TPpf ppf = Read(file);
  ASSERT_EQ(ppf.Records.size(), 1u);
  EXPECT_EQ(ppf.Records[0].Offset, 0x15F9D0u);
  // Parentheses matter here: 16 bytes of 0xFF, where braces would make a list of two bytes.
  EXPECT_EQ(Of(ppf.Records[0].Bytes), Bytes(16, 0xFF));
}

TEST(Ppf, Version3UndoDataAndNoBlockCheck) {
  Bytes file = patchfiles::PpfHeader(3, "x", {}, false, true);
  // The low 32 bits of this offset are zero, so a reader that kept only those would give 0. The
  // shift needs the 64-bit type, as an int cannot be shifted by 32.
  patchfiles::PpfRecord(file, 3, std::uint64_t{5} << 32, {1, 2}, {7, 8});
  const patch::TPpf ppf = Read(file);
  EXPECT_FALSE(ppf.BlockCheck);
  ASSERT_EQ(ppf.Records.size(), 1u);
  EXPECT_EQ(ppf.Records[0].Offset, std::uint64_t{5} << 32) << "PPF 3.0 offsets are 64-bit";
  EXPECT_EQ(Of(ppf.Records[0].Old), (Bytes{7, 8}));
}

// The text follows the last record, so a reader that went on to the end of the file would take it
// for more records. Its line break must come back unchanged.
TEST(Ppf, FileIdDizAtTheEndIsNotARecord) {
  const Bytes image = Image();
  for (int version = 2; version <= 3; ++version) {
    SCOPED_TRACE("PPF " + std::to_string(version) + ".0");
    Bytes file = patchfiles::PpfHeader(version, "d", image);
    patchfiles::PpfRecord(file, version, 0x20, {4, 5, 6});
    patchfiles::PpfFileId(file, version, "Translation v1.2\r\nby the group");
    const patch::TPpf ppf = Read(file);
    ASSERT_EQ(ppf.Records.size(), 1u);
    EXPECT_EQ(Of(ppf.Records[0].Bytes), (Bytes{4, 5, 6}));
    EXPECT_EQ(ppf.FileId, "Translation v1.2\r\nby the group");
  }
}

TEST(Ppf, OursReadsBackWithUndoData) {
  patch::TRegion region;
  region.Offset = 1000;
  region.Old.assign(600, 0);
  region.New = region.Old;
  // 400 changed bytes in a row need at least two records, since one holds at most 255.
  for (std::size_t i = 100; i < 500; ++i) region.New[i] = 1;  // more than one record holds
  // Stands apart from the long run, with 50 unchanged bytes between them.
  region.New[550] = 2;
  const Bytes block(1024, 0x42);
  const Bytes file = patch::EncodePpf3("a long description that goes past the fifty bytes PPF has", block, {region});
  const patch::TPpf ppf = Read(file);
  // The fiftieth byte is the space after "bytes"; it is not part of the description read back,
  // which has 49 characters.
  EXPECT_EQ(ppf.Description, "a long description that goes past the fifty bytes");
  EXPECT_TRUE(ppf.BlockCheck);
  EXPECT_TRUE(ppf.Undo);
  EXPECT_EQ(ppf.Block, block);
  // `made` starts from the old bytes, so any change the records leave out shows up as a difference
  // from region.New.
  Bytes made = region.Old, undone(600, 9);
  for (const patch::TPpfRecord& r : ppf.Records) {
    EXPECT_LE(r.Bytes.size(), 255u);
    // Record offsets count from the start of the image, and the region starts at 1000.
    std::copy(r.Bytes.begin(), r.Bytes.end(), made.begin() + static_cast<std::ptrdiff_t>(r.Offset - 1000));
    std::copy(r.Old.begin(), r.Old.end(), undone.begin() + static_cast<std::ptrdiff_t>(r.Offset - 1000));
  }
  EXPECT_EQ(made, region.New);
  // The region was all zeros before the change, so each undo byte must be 0.
  for (const patch::TPpfRecord& r : ppf.Records)
    for (std::size_t i = 0; i < r.Old.size(); ++i) EXPECT_EQ(r.Old[i], 0);
}

}  // namespace
