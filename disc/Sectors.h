// A disc image's sectors: raw 2,352-byte sectors or ISO 9660's 2,048-byte
// ones, where their user data lies, and the user data of a run of sectors
// read as one stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disc/ByteSource.h"
#include "disc/SectorLayout.h"

namespace disc {

// Where a sector's user data lies inside its raw bytes (ClassifySector).
inline TUserData RawUserData(const std::uint8_t* sector) { return ClassifySector(sector).Data; }

// Where an image's sectors are read from: its file, or the frames a
// container holds unpacked (see Chd.h). Reading is safe from several
// threads at once.
class TImageBytes {
public:
  virtual ~TImageBytes() = default;
  virtual const std::string& Path() const = 0;
  virtual std::uint64_t Size() const = 0;
  virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const = 0;
  virtual std::size_t ReadVector(std::uint64_t offset, const struct iovec* pieces, std::size_t count) const;
  virtual std::uint64_t BytesRead() const = 0;  // of the file underneath, for progress lines
};

// A file's bytes as an image's.
std::shared_ptr<const TImageBytes> FileBytes(std::shared_ptr<const rtl::TInputFile> file);

// A disc image's sectors.
class TSectorImage {
public:
  TSectorImage(std::shared_ptr<const rtl::TInputFile> file, std::size_t sectorSize);
  TSectorImage(std::shared_ptr<const TImageBytes> bytes, std::size_t sectorSize);
  std::size_t SectorSize() const { return Size; }
  // Sectors the file holds; a partial last sector counts, taken as raw bytes.
  std::uint32_t SectorCount() const { return Count; }
  // Reads sectors [first, first + count) as they are on disc; returns how
  // many bytes came.
  std::size_t ReadSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* into) const;
  // User data of one sector, given its raw bytes (`length` of them).
  TUserData UserData(const std::uint8_t* raw, std::size_t length) const;
  // The 2,048 bytes of one data sector; false past the end.
  bool ReadBlock(std::uint32_t sector, std::uint8_t* into) const;
  // One sector's raw bytes (`length` of them, fewer for a partial last
  // sector) from a batch of sectors read around it and kept; nullptr past
  // the end. Valid until the thread's next call. One batch a thread for
  // all of an image's streams, so a disc of many files does not keep one
  // for each.
  const std::uint8_t* CachedSector(std::uint32_t sector, std::size_t& length) const;
  const TImageBytes& File() const { return *ImageFile; }

private:
  std::shared_ptr<const TImageBytes> ImageFile;
  std::size_t Size;
  std::uint32_t Count;
  // Names this image's batch among those a thread keeps: the streams of
  // one image may be scanned on several threads at once.
  std::uint64_t Serial;
};

// The user data of a run of sectors as one stream; at most `limit` bytes.
class TSectorStream : public TByteSource {
public:
  TSectorStream(std::shared_ptr<const TSectorImage> image, std::uint32_t first, std::uint32_t count,
                std::uint64_t limit = UINT64_MAX);
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const override;
  // A block is as many whole sectors as `capacity` holds, read as they
  // are with one call; each sector's user data is a run where it lies, so
  // the scanner searches it there.
  bool ReadBlock(std::uint64_t index, std::uint8_t* buffer, std::size_t capacity,
                 std::vector<TRun>& runs) const override;
  std::uint64_t BytesConsumed() const override { return Image->File().BytesRead(); }
  // One piece a sector; the sectors before `offset` that were not read yet
  // are, to learn how much user data each holds.
  bool MapBytes(std::uint64_t offset, std::uint64_t count, TByteMap& map) const override;
  // The sector holding stream offset `offset` (already read), and where in
  // its user data that offset lies.
  void Locate(std::uint64_t offset, std::uint32_t& sector, std::uint32_t& within) const;
  // The stream offset of byte `within` of sector `sector`'s user data;
  // false when the stream does not hold it. Reads the sectors' headers from
  // the first unseen one on, as far as needed.
  bool OffsetOf(std::uint32_t sector, std::uint32_t within, std::uint64_t& offset) const;

  // Blocks as ReadBlock reads them, whole sectors each; a part starts at
  // its first sector, and ISO sectors are always regular.
  std::uint64_t BlockCount(std::size_t capacity) const override;
  std::unique_ptr<TByteSource> From(std::uint64_t block, std::size_t capacity, std::uint64_t& base) const override;
  bool Irregular() const override { return SawIrregular; }
  void Adopt(const TByteSource& part, std::uint64_t blocks, std::size_t capacity) override;

private:
  // The fast way on: Form 1 sectors from `index` on read straight into
  // `into`, as many as `room` holds; returns how many were Form 1.
  std::uint32_t ReadDataSectors(std::uint32_t index, std::uint8_t* into, std::size_t room) const;
  static constexpr std::uint32_t MaxScatterSectors = 256;  // three pieces each, within IOV_MAX

  // Notes the user data length of sector `index` (the next unseen one).
  void Record(std::uint32_t index, std::size_t length) const;
  // Notes `count` sectors from `index` on, each of `length` bytes, as far
  // as they are unseen and follow those seen.
  void RecordRun(std::uint32_t index, std::uint32_t count, std::uint32_t length) const;
  // Sector `index`'s raw bytes from the image's batch, and where its user
  // data lies in them, noted; nullptr past the image's end.
  const std::uint8_t* SectorAndUserData(std::uint32_t index, TUserData& data) const;
  std::uint64_t StartOf(std::uint32_t index) const;  // of a sector seen, or the first unseen
  std::uint32_t SectorAt(std::uint64_t offset) const;  // offset < SeenEnd
  // Reads headers on until sector `index` is seen or the stream ends;
  // whether it is.
  bool SeeUpTo(std::uint32_t index) const;

  std::shared_ptr<const TSectorImage> Image;
  std::uint32_t First, Count;
  std::uint64_t Limit;
  // Where the sectors seen so far start in the stream, as stretches of
  // sectors whose user data have one length: a few entries for a file of
  // Form 1 sectors, however large.
  struct TStretch {
    std::uint32_t Index;
    std::uint32_t Length;
    std::uint64_t Start;
  };
  mutable std::vector<TStretch> Stretches;
  mutable std::uint32_t Seen = 0;
  mutable std::uint64_t SeenEnd = 0;
  mutable bool SawIrregular = false;  // by ReadBlock: the blocks a part owns
};

}  // namespace disc
