#include "disc/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace disc {

bool TByteSource::ReadBlock(std::uint64_t index, std::uint8_t* buffer, std::size_t capacity,
                            std::vector<TRun>& runs) const {
  runs.clear();
  const std::size_t n = ReadAt(index * capacity, buffer, capacity);
  if (n > 0) runs.push_back({index * capacity, buffer, n});
  return n == capacity;
}

bool TByteSource::MapBytes(std::uint64_t, std::uint64_t, TByteMap& map) const {
  map = {};
  return false;
}

std::uint64_t TByteSource::BlockCount(std::size_t) const { return 0; }

std::unique_ptr<TByteSource> TByteSource::From(std::uint64_t, std::size_t, std::uint64_t&) const { return nullptr; }

void TByteSource::Adopt(const TByteSource&, std::uint64_t, std::size_t) {}

TFileRegion::TFileRegion(std::shared_ptr<const rtl::TInputFile> file, std::uint64_t start, std::uint64_t length)
    : File(std::move(file)), Start(start), Length(length) {}

std::size_t TFileRegion::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  if (offset >= Length) return 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, Length - offset));
  return File->ReadAt(Start + offset, into, count);
}

bool TFileRegion::MapBytes(std::uint64_t offset, std::uint64_t count, TByteMap& map) const {
  map = {};
  map.Path = File->Path();
  if (offset < Length && count > 0)
    map.Pieces.push_back({offset, static_cast<std::size_t>(std::min(count, Length - offset)), Start + offset, 0, 0});
  return true;
}

std::uint64_t TFileRegion::BlockCount(std::size_t capacity) const {
  // A pipe's length is not known before it is read.
  return File->Regular() && capacity > 0 ? (Length + capacity - 1) / capacity : 0;
}

std::unique_ptr<TByteSource> TFileRegion::From(std::uint64_t block, std::size_t capacity, std::uint64_t& base) const {
  if (!File->Regular()) return nullptr;
  base = std::min(block * capacity, Length);
  return std::make_unique<TFileRegion>(File, Start + base, Length - base);
}

std::size_t TMemorySource::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  if (offset >= Size) return 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, Size - offset));
  std::memcpy(into, Data + offset, count);
  return count;
}

bool TMemorySource::ReadBlock(std::uint64_t index, std::uint8_t*, std::size_t, std::vector<TRun>& runs) const {
  runs.clear();
  if (index == 0 && Size > 0) runs.push_back({0, Data, Size});
  return false;
}

}  // namespace disc
