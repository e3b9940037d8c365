#include "disc/Sectors.h"

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace disc {

namespace {

// Raw sectors read at once for ReadAt's odd ends (a hit's first sector, a
// Form 2 sector); the scan itself reads in blocks (ReadBlock), and whole
// Form 1 sectors go straight where they belong.
constexpr std::uint32_t BatchSectors = 32;

std::atomic<std::uint64_t> NextSerial{1};

class TFileBytes : public TImageBytes {
public:
  explicit TFileBytes(std::shared_ptr<const rtl::TInputFile> file) : File(std::move(file)) {}
  const std::string& Path() const override { return File->Path(); }
  std::uint64_t Size() const override { return File->Size(); }
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const override {
    return File->ReadAt(offset, into, count);
  }
  std::size_t ReadVector(std::uint64_t offset, const iovec* pieces, std::size_t count) const override {
    return File->ReadVector(offset, pieces, count);
  }
  std::uint64_t BytesRead() const override { return File->BytesRead(); }

private:
  std::shared_ptr<const rtl::TInputFile> File;
};

// A thread's batch of raw sectors, of the image whose serial it holds.
struct TBatch {
  std::uint64_t Image = 0;
  std::vector<std::uint8_t> Bytes;
  std::uint32_t First = 0, Count = 0;
  std::size_t Size = 0;
};
thread_local TBatch Batch;

}  // namespace

std::shared_ptr<const TImageBytes> FileBytes(std::shared_ptr<const rtl::TInputFile> file) {
  return std::make_shared<const TFileBytes>(std::move(file));
}

std::size_t TImageBytes::ReadVector(std::uint64_t offset, const iovec* pieces, std::size_t count) const {
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t got = ReadAt(offset + done, static_cast<std::uint8_t*>(pieces[i].iov_base), pieces[i].iov_len);
    done += got;
    if (got < pieces[i].iov_len) break;
  }
  return done;
}

TSectorImage::TSectorImage(std::shared_ptr<const rtl::TInputFile> file, std::size_t sectorSize)
    : TSectorImage(std::make_shared<const TFileBytes>(std::move(file)), sectorSize) {}

TSectorImage::TSectorImage(std::shared_ptr<const TImageBytes> bytes, std::size_t sectorSize)
    : ImageFile(std::move(bytes)), Size(sectorSize), Serial(NextSerial++) {
  std::uint64_t count = (ImageFile->Size() + Size - 1) / Size;
  Count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
}

std::size_t TSectorImage::ReadSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* into) const {
  return ImageFile->ReadAt(std::uint64_t{first} * Size, into, std::size_t{count} * Size);
}

TUserData TSectorImage::UserData(const std::uint8_t* raw, std::size_t length) const {
  if (Size == IsoSectorSize) return {0, length};
  if (length < RawSectorSize) return {0, length};
  return RawUserData(raw);
}

bool TSectorImage::ReadBlock(std::uint32_t sector, std::uint8_t* into) const {
  std::uint8_t raw[RawSectorSize];
  std::size_t got = sector < Count ? ReadSectors(sector, 1, raw) : 0;
  if (got < Size) return false;
  TUserData data = UserData(raw, got);
  std::size_t n = std::min<std::size_t>(data.Length, IsoSectorSize);
  std::memcpy(into, raw + data.Offset, n);
  std::memset(into + n, 0, IsoSectorSize - n);
  return true;
}

const std::uint8_t* TSectorImage::CachedSector(std::uint32_t sector, std::size_t& length) const {
  if (Batch.Image != Serial || sector < Batch.First || sector >= Batch.First + Batch.Count) {
    if (sector >= Count) return nullptr;
    const std::uint32_t n = std::min(BatchSectors, Count - sector);
    Batch.Image = 0;
    Batch.Bytes.resize(std::max(Batch.Bytes.size(), std::size_t{n} * Size));
    Batch.Size = ReadSectors(sector, n, Batch.Bytes.data());
    Batch.First = sector;
    Batch.Count = static_cast<std::uint32_t>((Batch.Size + Size - 1) / Size);
    if (Batch.Count == 0) return nullptr;
    Batch.Image = Serial;
  }
  const std::size_t at = std::size_t{sector - Batch.First} * Size;
  length = std::min(Size, Batch.Size - at);
  return Batch.Bytes.data() + at;
}

TSectorStream::TSectorStream(std::shared_ptr<const TSectorImage> image, std::uint32_t first, std::uint32_t count,
                             std::uint64_t limit)
    : Image(std::move(image)), First(first), Count(count), Limit(limit) {}

void TSectorStream::Record(std::uint32_t index, std::size_t length) const {
  if (index != Seen) return;
  if (Stretches.empty() || Stretches.back().Length != length)
    Stretches.push_back({index, static_cast<std::uint32_t>(length), SeenEnd});
  ++Seen;
  SeenEnd += length;
}

void TSectorStream::RecordRun(std::uint32_t index, std::uint32_t count, std::uint32_t length) const {
  if (index > Seen || index + std::uint64_t{count} <= Seen) return;
  count -= Seen - index;
  if (Stretches.empty() || Stretches.back().Length != length) Stretches.push_back({Seen, length, SeenEnd});
  Seen += count;
  SeenEnd += std::uint64_t{count} * length;
}

std::uint64_t TSectorStream::StartOf(std::uint32_t index) const {
  if (index >= Seen) return SeenEnd;
  auto it = std::upper_bound(Stretches.begin(), Stretches.end(), index,
                             [](std::uint32_t i, const TStretch& s) { return i < s.Index; });
  --it;
  return it->Start + std::uint64_t{index - it->Index} * it->Length;
}

std::uint32_t TSectorStream::SectorAt(std::uint64_t offset) const {
  auto it = std::upper_bound(Stretches.begin(), Stretches.end(), offset,
                             [](std::uint64_t o, const TStretch& s) { return o < s.Start; });
  --it;
  return it->Index + static_cast<std::uint32_t>((offset - it->Start) / it->Length);
}

const std::uint8_t* TSectorStream::SectorAndUserData(std::uint32_t index, TUserData& data) const {
  std::size_t length = 0;
  const std::uint8_t* raw = Image->CachedSector(First + index, length);
  if (!raw) return nullptr;
  data = Image->UserData(raw, length);
  Record(index, data.Length);
  return raw;
}

std::size_t TSectorStream::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  std::size_t done = 0;
  if (offset >= Limit) return 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, Limit - offset));
  // The sector to start from: found among those seen, or reached by reading on.
  std::uint32_t index = offset < SeenEnd ? SectorAt(offset) : Seen;
  std::uint64_t position = StartOf(index);
  while (done < count && index < Count) {
    if (offset + done == position) {
      const std::uint32_t n = ReadDataSectors(index, into + done, count - done);
      for (std::uint32_t i = 0; i < n; ++i) Record(index + i, IsoSectorSize);
      position += std::uint64_t{n} * IsoSectorSize;
      done += std::size_t{n} * IsoSectorSize;
      index += n;
      if (done == count || index == Count) break;
    }
    TUserData data;
    const std::uint8_t* raw = SectorAndUserData(index, data);
    if (!raw) break;
    const std::uint64_t next = position + data.Length;
    if (offset + done < next) {
      const std::size_t within = static_cast<std::size_t>(offset + done - position);
      const std::size_t take = std::min(data.Length - within, count - done);
      std::memcpy(into + done, raw + data.Offset + within, take);
      done += take;
    }
    position = next;
    ++index;
  }
  return done;
}

bool TSectorStream::ReadBlock(std::uint64_t index, std::uint8_t* buffer, std::size_t capacity,
                              std::vector<TRun>& runs) const {
  runs.clear();
  const std::size_t size = Image->SectorSize();
  const std::uint64_t perBlock = capacity / size;
  const std::uint64_t first = index * perBlock;
  // Blocks come in order, so every sector before this one has been seen.
  if (perBlock == 0 || first >= Count || first > Seen) return false;
  auto sector = static_cast<std::uint32_t>(first);
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(perBlock, Count - first));
  const std::size_t got = Image->ReadSectors(First + sector, n, buffer);
  std::uint64_t position = StartOf(sector);
  for (std::size_t at = 0; at < got; at += size, ++sector) {
    const std::size_t length = std::min(size, got - at);
    const TUserData data = Image->UserData(buffer + at, length);
    Record(sector, data.Length);
    if (data.Length != IsoSectorSize) SawIrregular = true;
    const std::uint64_t end = std::min(position + data.Length, Limit);
    if (position < end) {
      const std::uint8_t* bytes = buffer + at + data.Offset;
      const auto count = static_cast<std::size_t>(end - position);
      if (!runs.empty() && runs.back().Data + runs.back().Size == bytes) runs.back().Size += count;
      else runs.push_back({position, bytes, count});
    }
    position += data.Length;
    if (position >= Limit) return false;
  }
  return got == std::size_t{n} * size && sector < Count;
}

bool TSectorStream::SeeUpTo(std::uint32_t index) const {
  while (Seen <= index && Seen < Count) {
    std::size_t length = 0;
    const std::uint8_t* raw = Image->CachedSector(First + Seen, length);
    if (!raw) return false;
    Record(Seen, Image->UserData(raw, length).Length);
  }
  return index < Seen;
}

bool TSectorStream::OffsetOf(std::uint32_t sector, std::uint32_t within, std::uint64_t& offset) const {
  if (sector < First || sector - First >= Count) return false;
  const std::uint32_t index = sector - First;
  if (!SeeUpTo(index)) return false;
  const std::uint64_t start = StartOf(index);
  const std::uint64_t next = index + 1 < Seen ? StartOf(index + 1) : SeenEnd;
  if (start + within >= std::min(next, Limit)) return false;
  offset = start + within;
  return true;
}

std::uint32_t TSectorStream::ReadDataSectors(std::uint32_t index, std::uint8_t* into, std::size_t room) const {
  std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(room / IsoSectorSize, MaxScatterSectors));
  n = std::min(n, Count - index);
  if (n == 0) return 0;
  const std::size_t size = Image->SectorSize();
  if (size == IsoSectorSize) {
    const std::size_t got = Image->File().ReadAt(std::uint64_t{First + index} * size, into, n * size);
    return static_cast<std::uint32_t>(got / size);
  }
  // Each raw sector's header and subheader, its 2,048 bytes of Form 1 data,
  // and its error codes, in that order: the data lands where it belongs.
  // The codes are not looked at: every sector's go into the same bytes. All
  // of it on the stack, which a read of a few sectors would otherwise
  // spend as long allocating and zeroing as reading.
  constexpr std::size_t HeadSize = Mode2DataAt, TailSize = RawSectorSize - HeadSize - IsoSectorSize;
  std::uint8_t heads[MaxScatterSectors * HeadSize], tail[TailSize];
  iovec pieces[MaxScatterSectors * 3];
  for (std::uint32_t i = 0; i < n; ++i) {
    pieces[3 * i] = {heads + HeadSize * i, HeadSize};
    pieces[3 * i + 1] = {into + std::size_t{i} * IsoSectorSize, IsoSectorSize};
    pieces[3 * i + 2] = {tail, TailSize};
  }
  const std::size_t got = Image->File().ReadVector(std::uint64_t{First + index} * size, pieces, std::size_t{n} * 3);
  const std::uint32_t whole = static_cast<std::uint32_t>(got / size);
  // Up to the first sector that is not Form 1 data; the caller reads that one by its own form.
  for (std::uint32_t i = 0; i < std::min(n, whole); ++i) {
    if (ClassifySector(heads + HeadSize * i).Kind != TSectorKind::Mode2Form1) return i;
  }
  return std::min(n, whole);
}

bool TSectorStream::MapBytes(std::uint64_t offset, std::uint64_t count, TByteMap& map) const {
  map = {};
  map.Path = Image->File().Path();
  map.SectorSize = Image->SectorSize();
  const std::uint64_t end = std::min(Limit, count < UINT64_MAX - offset ? offset + count : UINT64_MAX);
  if (offset >= end) return true;
  std::uint32_t index = offset < SeenEnd ? SectorAt(offset) : Seen;
  std::uint64_t position = StartOf(index);
  for (; index < Count; ++index) {
    TUserData data;
    if (!SectorAndUserData(index, data)) break;
    const std::uint64_t next = position + data.Length;
    const std::uint64_t from = std::max(position, offset), to = std::min(next, end);
    if (from < to) {
      const std::uint32_t within = static_cast<std::uint32_t>(from - position);
      map.Pieces.push_back({from, static_cast<std::size_t>(to - from),
                            std::uint64_t{First + index} * map.SectorSize + data.Offset + within, First + index, within});
    }
    if (next >= end) break;
    position = next;
  }
  return true;
}

std::uint64_t TSectorStream::BlockCount(std::size_t capacity) const {
  const std::uint64_t perBlock = capacity / Image->SectorSize();
  if (perBlock == 0) return 0;
  std::uint64_t blocks = (std::uint64_t{Count} + perBlock - 1) / perBlock;
  if (Limit != UINT64_MAX) blocks = std::min(blocks, (Limit + perBlock * IsoSectorSize - 1) / (perBlock * IsoSectorSize));
  return blocks;
}

std::unique_ptr<TByteSource> TSectorStream::From(std::uint64_t block, std::size_t capacity, std::uint64_t& base) const {
  const std::uint64_t perBlock = capacity / Image->SectorSize();
  if (perBlock == 0) return nullptr;
  const auto first = static_cast<std::uint32_t>(std::min<std::uint64_t>(block * perBlock, Count));
  base = std::uint64_t{first} * IsoSectorSize;
  const std::uint64_t limit = Limit == UINT64_MAX ? UINT64_MAX : Limit - std::min(Limit, base);
  return std::make_unique<TSectorStream>(Image, First + first, Count - first, limit);
}

void TSectorStream::Adopt(const TByteSource& part, std::uint64_t blocks, std::size_t capacity) {
  const auto& p = dynamic_cast<const TSectorStream&>(part);
  const std::uint64_t perBlock = capacity / Image->SectorSize();
  const std::uint32_t at = p.First - First;
  const std::uint64_t upto = blocks == UINT64_MAX ? p.Seen : std::min<std::uint64_t>(p.Seen, blocks * perBlock);
  for (std::size_t i = 0; i < p.Stretches.size(); ++i) {
    const TStretch& stretch = p.Stretches[i];
    const std::uint64_t end = std::min<std::uint64_t>(i + 1 < p.Stretches.size() ? p.Stretches[i + 1].Index : p.Seen, upto);
    if (stretch.Index >= end) break;
    RecordRun(at + stretch.Index, static_cast<std::uint32_t>(end - stretch.Index), stretch.Length);
  }
}

void TSectorStream::Locate(std::uint64_t offset, std::uint32_t& sector, std::uint32_t& within) const {
  const std::uint32_t index = offset < SeenEnd ? SectorAt(offset) : Seen;
  sector = First + index;
  within = static_cast<std::uint32_t>(offset - StartOf(index));
}

}  // namespace disc
