// PPF, the PlayStation scene's patch format, in its three versions: 1.0
// (records of a 4-byte offset), 2.0 (the original's size and a block of it
// to check against), 3.0 (8-byte offsets, the block check optional, undo
// data optional).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "patch/Regions.h"
#include "rtl/ToolFiles.h"

namespace patch {

// Where the block a PPF checks lies in the image it was made from: 1,024
// bytes at 0x9320 of a BIN (sector 16 of a raw image, the volume
// descriptor), at 0x80A0 of a PrimoDVD GI image.
constexpr std::uint64_t PpfBlockOffset = 0x9320;
constexpr std::uint64_t PpfGiBlockOffset = 0x80A0;
constexpr std::size_t PpfBlockBytes = 1024;
constexpr std::size_t PpfDescriptionBytes = 50;
constexpr std::size_t PpfRecordMax = 255;

// A record's bytes where they lie: in the patch file read, which must
// outlive them, or (PPF 1.0's runs of one byte) in the TPpf's own store. A
// patch of textures is tens of thousands of short records, and a copy of
// each was most of the time of reading one.
struct TPpfBytes {
  const std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
  const std::uint8_t* data() const { return Data; }
  std::size_t size() const { return Size; }
  bool empty() const { return Size == 0; }
  const std::uint8_t* begin() const { return Data; }
  const std::uint8_t* end() const { return Data + Size; }
  std::uint8_t operator[](std::size_t i) const { return Data[i]; }
};

struct TPpfRecord {
  std::uint64_t Offset = 0;
  TPpfBytes Bytes;
  TPpfBytes Old;  // PPF 3.0 with undo data; else empty
};

struct TPpf {
  int Version = 3;  // 1, 2 or 3
  std::string Description;  // trailing spaces and NULs dropped
  std::string FileId;       // the FILE_ID.DIZ text some carry at their end
  std::uint64_t ImageSize = 0;  // PPF 2.0: of the image it was made from
  bool BlockCheck = false;
  std::uint64_t BlockOffset = PpfBlockOffset;
  std::vector<std::uint8_t> Block;  // PpfBlockBytes where BlockCheck
  bool Undo = false;
  std::vector<TPpfRecord> Records;
  std::vector<std::unique_ptr<std::uint8_t[]>> Runs;  // the bytes of PPF 1.0's runs
};

// Whether `bytes` start as a PPF file does.
bool LooksLikePpf(rtl::TByteView bytes);

// Reads a whole PPF file: the header field by field, every record checked
// against the file's end before it is taken. The records' bytes are those
// of `bytes`, which must outlive them. Throws rtl::EToolError.
TPpf ReadPpf(rtl::TByteView bytes);

// A PPF 3.0 file of `regions`' differing bytes, with their old bytes as
// undo data; `block` (PpfBlockBytes from PpfBlockOffset of the original)
// turns the block check on where it is not empty.
std::vector<std::uint8_t> EncodePpf3(const std::string& description, const std::vector<std::uint8_t>& block,
                                     const std::vector<TRegion>& regions);

}  // namespace patch
