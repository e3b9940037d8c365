// Where a scan's bytes come from: a file, part of one, the user data of
// a disc's sectors, or memory. Sources are read in large blocks at chosen
// offsets; none is ever held whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtl/ToolFiles.h"

namespace disc {

// Bytes [Offset, Offset + Size) of a stream where they lie in memory.
struct TRun {
  std::uint64_t Offset;
  const std::uint8_t* Data;
  std::size_t Size;
};

// Where some of a source's bytes lie in the file they are read from: one
// piece for each sector that holds any of them, or one for bytes of a plain
// file. What writing a picture back needs to find its bytes again.
struct TBytePiece {
  std::uint64_t Offset;          // in the source
  std::size_t Size;
  std::uint64_t FileOffset;      // where they lie in the file
  std::uint32_t Sector;          // the sector that holds them; 0 in a plain file
  std::uint32_t WithinUserData;  // where they start in that sector's user data; 0 in a plain file
};

struct TByteMap {
  std::string Path;            // of the image file, or the plain file
  std::size_t SectorSize = 0;  // 2,352 (raw) or 2,048 (ISO); 0 for a plain file
  std::vector<TBytePiece> Pieces;
};

class TByteSource {
public:
  virtual ~TByteSource() = default;
  // Copies up to `count` bytes from `offset`; fewer only at the end of the
  // source. Throws rtl::EToolError when the file cannot be read.
  virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const = 0;
  // A scan reads a source block after block, blocks 0, 1, 2 ... in turn,
  // each read once: block `index` of `capacity` bytes goes into `buffer`,
  // and `runs` is set to where the stream's bytes from the block lie, in
  // order and without gaps (a disc's sectors are read as they are, their
  // user data not copied together; bytes already in memory lie where they
  // are). Returns whether blocks follow. By default a block is `capacity`
  // bytes of the stream, read by ReadAt.
  virtual bool ReadBlock(std::uint64_t index, std::uint8_t* buffer, std::size_t capacity,
                         std::vector<TRun>& runs) const;
  // Bytes of the underlying file(s) read so far, for progress lines.
  virtual std::uint64_t BytesConsumed() const { return 0; }

  // A long source is scanned in parts side by side, each from a source of
  // its own. Blocks of `capacity` bytes it holds, as far as is known before
  // reading them; 0 where that is not known, and it is read in one part.
  virtual std::uint64_t BlockCount(std::size_t capacity) const;
  // The source from block `block` on, its offset 0 that block's first
  // byte, which lies at `base` here if every sector before holds 2,048
  // bytes of user data (see Irregular); nullptr where it cannot be cut.
  // Safe to read on another thread than this one.
  virtual std::unique_ptr<TByteSource> From(std::uint64_t block, std::size_t capacity, std::uint64_t& base) const;
  // Whether a sector read so far held other than 2,048 bytes of user data,
  // which moves every later part's bytes away from the offsets From gave.
  virtual bool Irregular() const { return false; }
  // Takes over what `part`, made by From(..., capacity), learnt of its
  // first `blocks` blocks (all it read, where UINT64_MAX), so that offsets
  // in them can be located and mapped here. Not const, unlike the readers
  // that note what they see on the way: it changes what this source knows
  // at its caller's asking, and one thread at a time.
  virtual void Adopt(const TByteSource& part, std::uint64_t blocks, std::size_t capacity);
  // Sets `map` to where bytes [offset, offset + count) lie, in order and
  // without gaps; the pieces stop early only where the source ends. False
  // for bytes that lie in no file. Throws rtl::EToolError.
  virtual bool MapBytes(std::uint64_t offset, std::uint64_t count, TByteMap& map) const;
};

// Bytes [start, start + length) of a file.
class TFileRegion : public TByteSource {
public:
  TFileRegion(std::shared_ptr<const rtl::TInputFile> file, std::uint64_t start, std::uint64_t length);
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const override;
  std::uint64_t BytesConsumed() const override { return File->BytesRead(); }
  bool MapBytes(std::uint64_t offset, std::uint64_t count, TByteMap& map) const override;
  std::uint64_t BlockCount(std::size_t capacity) const override;
  std::unique_ptr<TByteSource> From(std::uint64_t block, std::size_t capacity, std::uint64_t& base) const override;

private:
  std::shared_ptr<const rtl::TInputFile> File;
  std::uint64_t Start, Length;
};

// Bytes in memory, not owned: one block, its run where the bytes lie.
class TMemorySource : public TByteSource {
public:
  TMemorySource(const std::uint8_t* data, std::size_t size) : Data(data), Size(size) {}
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const override;
  bool ReadBlock(std::uint64_t index, std::uint8_t* buffer, std::size_t capacity,
                 std::vector<TRun>& runs) const override;

private:
  const std::uint8_t* Data;
  std::size_t Size;
};

}  // namespace disc
