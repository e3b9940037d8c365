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

// Where a run of a stream's bytes lies in the file that holds them: for a
// sector image, in one sector's user data.
struct TFilePiece {
  std::uint64_t StreamOffset = 0;
  std::uint64_t FileOffset = 0;  // in the image or plain file
  std::size_t Length = 0;
  std::uint32_t Sector = UINT32_MAX;  // the sector holding the run, in sector images
  std::uint32_t Within = 0;           // where the run starts in that sector's user data
};

class TByteSource {
public:
  virtual ~TByteSource() = default;
  // Copies up to `count` bytes from `offset`; fewer only at the end of the
  // source. Throws rtl::EToolError when the file cannot be read.
  virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const = 0;
  // Reads on from `offset` into `buffer` (up to `capacity` bytes) and sets
  // `runs` to where the stream's bytes from `offset` on now lie, in order and
  // without gaps: in `buffer` (a disc's sectors as they are, their user data
  // not copied together) or, for bytes already in memory, where they are.
  // Returns whether the stream may go on past the runs; no run at its end.
  // The runs stay valid until `buffer` is written again. By default one
  // ReadAt into `buffer`.
  virtual bool ReadRuns(std::uint64_t offset, std::uint8_t* buffer, std::size_t capacity,
                        std::vector<TRun>& runs) const;
  // Bytes of the underlying file(s) read so far, for progress lines.
  virtual std::uint64_t BytesConsumed() const { return 0; }
  // The file the stream's bytes come from, and where bytes [offset, offset
  // + count) lie in it, in order; empty past the stream's end or for bytes
  // in memory. Throws rtl::EToolError when the file cannot be read.
  virtual const rtl::TInputFile* HoldingFile() const { return nullptr; }
  virtual std::vector<TFilePiece> MapBytes(std::uint64_t offset, std::uint64_t count) const;
};

// Bytes [start, start + length) of a file.
class TFileRegion : public TByteSource {
public:
  TFileRegion(std::shared_ptr<const rtl::TInputFile> file, std::uint64_t start, std::uint64_t length);
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const override;
  std::uint64_t BytesConsumed() const override { return File->BytesRead(); }
  const rtl::TInputFile* HoldingFile() const override { return File.get(); }
  std::vector<TFilePiece> MapBytes(std::uint64_t offset, std::uint64_t count) const override;

private:
  std::shared_ptr<const rtl::TInputFile> File;
  std::uint64_t Start, Length;
};

// Bytes in memory, not owned.
class TMemorySource : public TByteSource {
public:
  TMemorySource(const std::uint8_t* data, std::size_t size) : Data(data), Size(size) {}
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const override;
  bool ReadRuns(std::uint64_t offset, std::uint8_t* buffer, std::size_t capacity,
                std::vector<TRun>& runs) const override;

private:
  const std::uint8_t* Data;
  std::size_t Size;
};

}  // namespace disc
