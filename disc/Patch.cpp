#include "disc/Patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "disc/SectorCodes.h"
#include "disc/Sectors.h"
#include "rtl/Cpu.h"
#include "rtl/Endian.h"
#include "rtl/HugePages.h"
#include "rtl/Parallel.h"

namespace disc {

namespace {

using rtl::EToolError;
using rtl::SystemReason;

constexpr char UndoMagic[12] = {'M', 'O', 'R', 'V', 'I', 'K', '-', 'U', 'N', 'D', 'O', '\n'};
// 1: one check of the old and the new bytes of each whole region, and one of
// the file; still read, as users keep the undo files they were given.
// 2: a check of each block.
constexpr std::uint32_t UndoVersion = 2;
// Far past any TIM; a damaged or foreign file claiming more is refused
// before anything is allocated.
constexpr std::uint64_t MaxUndoBytes = std::uint64_t{1} << 30;
constexpr std::uint32_t MaxUndoPathBytes = 4096;
constexpr std::size_t UndoHeaderBytes = sizeof UndoMagic + 4 + 4 + 8 + 4 + 4;  // and the path, and the check
constexpr std::size_t UndoBlockHeaderBytes = 8 + 4 + 4 + 4;  // and the old and new bytes, and the check

// GAME.bin.undo, GAME.bin.undo.2, ...: the n-th name an undo file of `imagePath` may take.
std::string UndoName(const std::string& imagePath, unsigned n) {
  return imagePath + ".undo" + (n == 1 ? "" : "." + std::to_string(n));
}

// The image file's bytes at `offset`, before and after: `Size` of each,
// held by TRegions.
struct TRegion {
  std::uint64_t Offset = 0;
  std::size_t Size = 0;
  std::uint8_t* Original = nullptr;
  std::uint8_t* Patched = nullptr;
};

// The regions a patch touches, their bytes before and after, and room for
// the undo file, in one mapping of huge pages: here each fresh 4 kB page
// costs more to fault in than what is done with it, and a buffer apiece
// zeroed and then copied between was most of a patch's time.
struct TRegions {
  std::vector<TRegion> List;
  std::unique_ptr<rtl::THugePages> Memory;
  std::uint8_t* Spare = nullptr;  // the `spare` bytes asked for after the regions'
  bool Unchanged() const {
    return std::all_of(List.begin(), List.end(),
                       [](const TRegion& r) { return std::memcmp(r.Original, r.Patched, r.Size) == 0; });
  }
};

class TDescriptor {
public:
  TDescriptor() = default;
  explicit TDescriptor(int fd) : Fd(fd) {}
  ~TDescriptor() {
    if (Fd >= 0) ::close(Fd);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Fd = -1;
};

void ReadExactly(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EToolError(SystemReason(errno));
    if (n == 0) throw EToolError("the file ended before the bytes to be written");
    done += static_cast<std::size_t>(n);
  }
}

// 0, or the errno of the failure.
int WriteExactly(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The image keeps its size, so its data alone must reach the disc.
int SyncData(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

std::string AbsolutePath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  std::free(real);
  return out;
}

// An image no one may write is kept so on purpose; root could write it anyway.
void RefuseReadOnly(const std::string& path, bool writeAnyway) {
  struct stat info;
  if (writeAnyway || ::stat(path.c_str(), &info) != 0) return;  // a missing file fails where it is opened
  if ((info.st_mode & 0222) == 0)
    throw EToolError("is read-only (no one may write it); --force writes it anyway");
}

}  // namespace

std::vector<TSpan> PatchSpans(const TPatch& patch, std::uint64_t fileSize) {
  std::vector<TSpan> spans;
  for (const TPatchPiece& piece : patch.Pieces) {
    if (piece.Size() == 0) continue;
    std::uint64_t begin = piece.FileOffset, end = piece.FileOffset + piece.Size();
    if (end > fileSize || end < begin) throw EToolError("the bytes to be written lie past the end of the file");
    if (patch.SectorSize == RawSectorSize) {
      begin -= begin % RawSectorSize;
      end = std::min(fileSize, (end + RawSectorSize - 1) / RawSectorSize * RawSectorSize);
    }
    spans.push_back({begin, end});
  }
  std::sort(spans.begin(), spans.end(), [](const TSpan& a, const TSpan& b) { return a.Begin < b.Begin; });
  std::vector<TSpan> joined;
  for (const TSpan& s : spans) {
    if (!joined.empty() && s.Begin <= joined.back().End) joined.back().End = std::max(joined.back().End, s.End);
    else joined.push_back(s);
  }
  return joined;
}

namespace {

// The regions the pieces touch (PatchSpans): their places and sizes, their
// bytes not yet given room (GiveRoom).
TRegions RegionsOf(const TPatch& patch, std::uint64_t fileSize) {
  TRegions regions;
  for (const TSpan& s : PatchSpans(patch, fileSize)) {
    TRegion region;
    region.Offset = s.Begin;
    region.Size = static_cast<std::size_t>(s.End - s.Begin);
    regions.List.push_back(region);
  }
  return regions;
}

// Room for the regions' bytes before and after, and `spare` bytes after
// them all.
void GiveRoom(TRegions& regions, std::size_t spare) {
  std::size_t bytes = 0;
  for (const TRegion& region : regions.List) bytes += region.Size;
  regions.Memory = std::make_unique<rtl::THugePages>(std::max<std::size_t>(1, 2 * bytes + spare));
  std::uint8_t* at = regions.Memory->Data();
  for (TRegion& region : regions.List) {
    region.Original = at;
    region.Patched = at + bytes;
    at += region.Size;
  }
  regions.Spare = regions.Memory->Data() + 2 * bytes;
}

// Reads the regions' bytes and makes their patched forms.
void PrepareRegions(int fd, const TPatch& patch, TRegions& regions, TPatchReport& report) {
  for (TRegion& region : regions.List) {
    ReadExactly(fd, region.Offset, region.Original, region.Size);
    std::memcpy(region.Patched, region.Original, region.Size);
  }
  for (const TPatchPiece& piece : patch.Pieces) {
    if (piece.Size() == 0) continue;
    const auto region = std::prev(std::upper_bound(regions.List.begin(), regions.List.end(), piece.FileOffset,
                                                   [](std::uint64_t o, const TRegion& r) { return o < r.Offset; }));
    std::memcpy(region->Patched + (piece.FileOffset - region->Offset), piece.Data(), piece.Size());
  }
  if (patch.SectorSize != RawSectorSize) {
    for (const TRegion& region : regions.List) report.BytesWritten += region.Size;
    return;
  }
  bool first = true;
  std::vector<std::uint8_t*> changed;
  for (TRegion& region : regions.List) {
    for (std::size_t at = 0; at + RawSectorSize <= region.Size; at += RawSectorSize) {
      std::uint8_t* sector = region.Patched + at;
      if (first) report.FirstSector = (region.Offset + at) / RawSectorSize;
      first = false;
      ++report.SectorsTouched;
      if (std::memcmp(sector, region.Original + at, RawSectorSize) != 0) changed.push_back(sector);
    }
    report.BytesWritten += region.Size;
  }
  report.SectorsRecoded = static_cast<std::uint32_t>(WriteSectorCodes(changed));
}

using rtl::PutLong;

void PutQuad(std::vector<std::uint8_t>& out, std::uint64_t v) {
  PutLong(out, static_cast<std::uint32_t>(v));
  PutLong(out, static_cast<std::uint32_t>(v >> 32));
}

// The check of everything in `out` from `from` on, appended.
void PutCheck(std::vector<std::uint8_t>& out, std::size_t from) {
  PutLong(out, ComputeEdc(out.data() + from, out.size() - from));
}

// The checks of an undo file's blocks are most of its cost: a megabyte
// changed is four megabytes checked. Blocks are spread over the cores, a
// couple of thousand a thread at least, as starting one (0.1 to 0.4 ms,
// with the memory it first takes) costs about that.
void ForEachBlock(std::size_t blocks, const std::function<void(std::size_t)>& work) {
  constexpr std::size_t BlocksPerThread = 2048;
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(rtl::UsableCores(), blocks / BlocksPerThread + 1));
  rtl::ForEachParallel(blocks, threads, work);
}

// One block's record as the undo file holds it: where its bytes lie in
// memory, and their checks where they are known already.
struct TBlockRecord {
  std::uint64_t Offset = 0;
  const std::uint8_t* Old = nullptr;
  const std::uint8_t* New = nullptr;
  std::size_t OldSize = 0, NewSize = 0;
  std::uint32_t OldCheck = 0, NewCheck = 0;
};

// The header of an undo file of `blocks` blocks, its check appended.
std::vector<std::uint8_t> UndoHeader(const std::string& imagePath, std::uint64_t imageSize, std::size_t sectorSize,
                                     std::size_t blocks) {
  std::vector<std::uint8_t> out(UndoMagic, UndoMagic + sizeof UndoMagic);
  PutLong(out, UndoVersion);
  PutLong(out, static_cast<std::uint32_t>(sectorSize));
  PutQuad(out, imageSize);
  PutLong(out, static_cast<std::uint32_t>(blocks));
  PutLong(out, static_cast<std::uint32_t>(imagePath.size()));
  out.insert(out.end(), imagePath.begin(), imagePath.end());
  PutCheck(out, 0);
  return out;
}

std::size_t UndoRecordBytes(std::size_t oldSize, std::size_t newSize) {
  return UndoBlockHeaderBytes + oldSize + newSize + 4;
}

// Writes the header and then each block's record in place at `out`, which
// holds exactly their bytes; the blocks' checks computed where `check`.
void WriteUndoLayout(std::uint8_t* out, const std::vector<std::uint8_t>& header,
                     const std::vector<TBlockRecord>& blocks, bool check) {
  std::memcpy(out, header.data(), header.size());
  // Each block's record where it starts, so the records can be written apart.
  std::vector<std::size_t> at(blocks.size() + 1, header.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) at[i + 1] = at[i] + UndoRecordBytes(blocks[i].OldSize, blocks[i].NewSize);
  ForEachBlock(blocks.size(), [&](std::size_t i) {
    const TBlockRecord& b = blocks[i];
    std::uint8_t* record = out + at[i];
    rtl::StoreLong(record, static_cast<std::uint32_t>(b.Offset));
    rtl::StoreLong(record + 4, static_cast<std::uint32_t>(b.Offset >> 32));
    rtl::StoreLong(record + 8, static_cast<std::uint32_t>(b.OldSize));
    rtl::StoreLong(record + 12, check ? ComputeEdc(b.Old, b.OldSize) : b.OldCheck);
    rtl::StoreLong(record + 16, check ? ComputeEdc(b.New, b.NewSize) : b.NewCheck);
    std::uint8_t* bytes = record + UndoBlockHeaderBytes;
    std::memcpy(bytes, b.Old, b.OldSize);
    std::memcpy(bytes + b.OldSize, b.New, b.NewSize);
    const std::size_t size = UndoBlockHeaderBytes + b.OldSize + b.NewSize;
    rtl::StoreLong(record + size, ComputeEdc(record, size));
  });
}

// The regions cut into blocks at multiples of UndoBlockSize in the file.
// Regions not yet given their room give the blocks' places and sizes only.
std::vector<TBlockRecord> BlocksOf(const std::vector<TRegion>& regions) {
  // Counted first: grown as they came, a megabyte's blocks were copied
  // into fresh memory a dozen times.
  std::size_t count = 0;
  for (const TRegion& r : regions)
    if (r.Size > 0) count += static_cast<std::size_t>((r.Offset + r.Size - 1) / UndoBlockSize - r.Offset / UndoBlockSize + 1);
  std::vector<TBlockRecord> blocks;
  blocks.reserve(count);
  for (const TRegion& r : regions) {
    for (std::size_t at = 0; at < r.Size;) {
      const std::uint64_t offset = r.Offset + at;
      const std::size_t size = std::min<std::size_t>(r.Size - at, UndoBlockSize - offset % UndoBlockSize);
      const auto within = [at](const std::uint8_t* bytes) { return bytes ? bytes + at : nullptr; };
      blocks.push_back({offset, within(r.Original), within(r.Patched), size, size, 0, 0});
      at += size;
    }
  }
  return blocks;
}

// The undo file of `regions`, laid out at `out`.
struct TUndoLayout {
  std::vector<std::uint8_t> Header;
  std::vector<TBlockRecord> Blocks;
  std::size_t Bytes = 0;
};

TUndoLayout UndoLayoutOf(const std::string& imagePath, std::uint64_t imageSize, std::size_t sectorSize,
                         const std::vector<TRegion>& regions) {
  TUndoLayout layout;
  layout.Blocks = BlocksOf(regions);
  layout.Header = UndoHeader(imagePath, imageSize, sectorSize, layout.Blocks.size());
  layout.Bytes = layout.Header.size();
  for (const TBlockRecord& b : layout.Blocks) layout.Bytes += UndoRecordBytes(b.OldSize, b.NewSize);
  return layout;
}

// Writes the undo file whole and synced under a name nothing else has:
// through a temporary and a hard link, which fails rather than replace.
std::string WriteUndoFile(const std::uint8_t* bytes, std::size_t size, const std::string& imagePath,
                          const std::string& wanted, bool sync) {
  const std::string first = wanted.empty() ? UndoName(imagePath, 1) : wanted;
  try {
    rtl::TOutputFile out(first, rtl::TOutputFile::TWay::Link, sync);
    out.Write(bytes, size);
    for (unsigned n = 1; wanted.empty() || n == 1; ++n) {
      const std::string name = wanted.empty() ? UndoName(imagePath, n) : wanted;
      if (out.CommitAs(name)) return name;
    }
  } catch (const EToolError& e) {
    throw EToolError("cannot write the undo file " + first + ": " + e.what());
  }
  throw EToolError("the undo file " + wanted + " exists already; it is never overwritten");
}

// Puts back the original bytes of regions [0, count); whether all went back and reached the disc.
bool PutBack(int fd, const std::vector<TRegion>& regions, std::size_t count) {
  bool ok = true;
  for (std::size_t i = 0; i < count; ++i)
    ok = WriteExactly(fd, regions[i].Offset, regions[i].Original, regions[i].Size) == 0 && ok;
  return SyncData(fd) == 0 && ok;
}

// Whether the file holds the regions' patched bytes: read back a piece at a
// time into one small buffer, which stays in the processor's cache.
bool HoldPatched(int fd, const std::vector<TRegion>& regions) {
  constexpr std::size_t Piece = 64 << 10;
  const auto now = std::make_unique<std::uint8_t[]>(Piece);
  for (const TRegion& region : regions)
    for (std::size_t at = 0; at < region.Size; at += Piece) {
      const std::size_t count = std::min(Piece, region.Size - at);
      try {
        ReadExactly(fd, region.Offset + at, now.get(), count);
      } catch (const EToolError&) {
        return false;
      }
      if (std::memcmp(now.get(), region.Patched + at, count) != 0) return false;
    }
  return true;
}

}  // namespace

std::string FreeUndoPath(const std::string& imagePath) {
  for (unsigned n = 1;; ++n) {
    std::string name = UndoName(imagePath, n);
    struct stat info;
    if (::lstat(name.c_str(), &info) != 0 && errno == ENOENT) return name;
  }
}

TPatchReport ApplyPatch(const TPatch& patch, const std::string& undoPath, const std::function<void()>& check) {
  RefuseReadOnly(patch.ImagePath, patch.WriteReadOnly);
  TDescriptor image(::open(patch.ImagePath.c_str(), O_RDWR | O_CLOEXEC));
  if (image.Fd < 0) throw EToolError(SystemReason(errno));
  struct stat info;
  if (::fstat(image.Fd, &info) != 0) throw EToolError(SystemReason(errno));
  if (!S_ISREG(info.st_mode)) throw EToolError("not a regular file");

  TPatchReport report;
  const auto imageSize = static_cast<std::uint64_t>(info.st_size);
  // The undo file is laid out beside the regions, from the bytes it
  // records: its size first, its blocks pointed at them once they have room.
  TRegions regions = RegionsOf(patch, imageSize);
  TUndoLayout layout = UndoLayoutOf(AbsolutePath(patch.ImagePath), imageSize, patch.SectorSize, regions.List);
  GiveRoom(regions, layout.Bytes);
  layout.Blocks = BlocksOf(regions.List);
  PrepareRegions(image.Fd, patch, regions, report);
  if (regions.Unchanged()) {
    report.BytesWritten = 0;
    return report;  // it holds them already; nothing to undo
  }
  WriteUndoLayout(regions.Spare, layout.Header, layout.Blocks, true);
  report.UndoPath = WriteUndoFile(regions.Spare, layout.Bytes, patch.ImagePath, undoPath, patch.Sync);

  // From here on every failure says what the image is left as.
  const std::vector<TRegion>& list = regions.List;
  const auto fail = [&](const std::string& reason, std::size_t written) {
    if (PutBack(image.Fd, list, written) && ::unlink(report.UndoPath.c_str()) == 0)
      throw EPatchFailed(reason, TImageState::Unchanged, {});
    throw EPatchFailed(reason, TImageState::Restorable, report.UndoPath);
  };
  for (std::size_t i = 0; i < list.size(); ++i)
    if (int err = WriteExactly(image.Fd, list[i].Offset, list[i].Patched, list[i].Size))
      fail("cannot write: " + SystemReason(err), i + 1);
  if (int err = patch.Sync ? SyncData(image.Fd) : 0) fail("cannot write: " + SystemReason(err), list.size());
  if (!HoldPatched(image.Fd, list)) fail("the bytes read back are not those written", list.size());
  if (check) {
    try {
      check();
    } catch (const EToolError& e) {
      fail(e.what(), list.size());
    }
  }
  return report;
}

TPatchReport ApplyPatchToCopy(const TPatch& patch, const std::string& outputPath,
                              const std::function<void(const std::string&)>& check) {
  TDescriptor source(::open(patch.ImagePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.Fd < 0) throw EToolError(SystemReason(errno));
  struct stat info;
  if (::fstat(source.Fd, &info) != 0) throw EToolError(SystemReason(errno));
  if (!S_ISREG(info.st_mode)) throw EToolError("not a regular file");
  rtl::NoteInputFile(source.Fd, patch.ImagePath);

  rtl::TOutputFile out(outputPath);
  const int copy = out.Descriptor();

  // In the kernel: a reflink where the file system shares extents, else a
  // copy that never passes through this process.
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::copy_file_range(source.Fd, nullptr, copy, nullptr, static_cast<std::size_t>(size - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && done == 0) {
      std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
      for (std::uint64_t at = 0; at < size;) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        ReadExactly(source.Fd, at, buffer.data(), step);
        if (int err = WriteExactly(copy, at, buffer.data(), step)) rtl::ThrowSystemError(outputPath, err);
        at += step;
      }
      done = size;
      break;
    }
    if (n < 0) rtl::ThrowSystemError(outputPath, errno);
    if (n == 0) throw EToolError("the image ended while it was copied");
    done += static_cast<std::uint64_t>(n);
  }

  TPatchReport report;
  TRegions regions = RegionsOf(patch, size);
  GiveRoom(regions, 0);
  PrepareRegions(source.Fd, patch, regions, report);
  for (const TRegion& region : regions.List)
    if (int err = WriteExactly(copy, region.Offset, region.Patched, region.Size))
      rtl::ThrowSystemError(outputPath, err);
  if (check) check(out.WorkPath());
  out.Commit();
  return report;
}

namespace {

// Reads an undo file's fields in order; any shortfall is a damaged file.
class TUndoReader {
public:
  TUndoReader(rtl::TByteView bytes, std::string damaged) : Bytes(bytes), Damaged(std::move(damaged)) {}
  const std::uint8_t* Take(std::size_t n) {
    if (Bytes.Size - At < n) throw EToolError(Damaged);
    const std::uint8_t* p = Bytes.Data + At;
    At += n;
    return p;
  }
  std::uint32_t Long() { return rtl::LoadLong(Take(4)); }
  std::uint64_t Quad() {
    const std::uint64_t low = Long();
    return low | std::uint64_t{Long()} << 32;
  }
  // Whether the check that follows matches the bytes from `from` on.
  bool Checks(std::size_t from) {
    const std::uint32_t sum = ComputeEdc(Bytes.Data + from, At - from);
    return Long() == sum;
  }
  std::size_t Left() const { return Bytes.Size - At; }

private:
  rtl::TByteView Bytes;

public:
  std::string Damaged;
  std::size_t At = 0;
};

const char* const NotAnUndoFile = "not an undo file of timkit, or a damaged one";

// Where bytes [offset, offset + size) lie, in the words a user of that
// image knows: the sector (or sectors) holding them, and the bytes.
std::string Place(const TUndo& undo, std::uint64_t offset, std::size_t size) {
  char bytes[64];
  if (size == 1) std::snprintf(bytes, sizeof bytes, "byte 0x%llx", static_cast<unsigned long long>(offset));
  else
    std::snprintf(bytes, sizeof bytes, "bytes 0x%llx to 0x%llx", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(offset + size - 1));
  if (undo.SectorSize == 0) return bytes;
  const std::uint64_t first = offset / undo.SectorSize, last = (offset + size - 1) / undo.SectorSize;
  return (first == last ? "sector " + std::to_string(first)
                        : "sectors " + std::to_string(first) + " and " + std::to_string(last)) +
         " (" + bytes + ")";
}

std::string BlockPlace(const TUndo& undo, const TUndoBlock& block) { return Place(undo, block.Offset, block.Old.size()); }

// Version 1: whole regions, one check of the file at its end.
void DecodeRegions(TUndoReader& in, rtl::TByteView bytes, TUndo& undo) {
  if (bytes.Size < 4 || ComputeEdc(bytes.Data, bytes.Size - 4) != rtl::LoadLong(bytes.Data + bytes.Size - 4))
    throw EToolError(NotAnUndoFile);
  const std::uint32_t pathLength = in.Long();
  const std::uint8_t* path = in.Take(pathLength);
  undo.ImagePath.assign(reinterpret_cast<const char*>(path), pathLength);
  undo.ImageSize = in.Quad();
  const std::uint32_t count = in.Long();
  for (std::uint32_t i = 0; i < count; ++i) {
    TUndoBlock block;
    block.Offset = in.Quad();
    const std::uint32_t length = in.Long();
    block.OldCheck = in.Long();
    block.NewCheck = in.Long();
    const std::uint8_t* old = in.Take(length);
    block.Old.assign(old, old + length);
    undo.Blocks.push_back(std::move(block));
  }
  if (in.Left() != 4) throw EToolError(NotAnUndoFile);
}

void DecodeBlocks(TUndoReader& in, TUndo& undo) {
  undo.SectorSize = in.Long();
  undo.ImageSize = in.Quad();
  const std::uint32_t count = in.Long();
  const std::uint32_t pathLength = in.Long();
  if (pathLength > MaxUndoPathBytes) throw EToolError(NotAnUndoFile);
  const std::uint8_t* path = in.Take(pathLength);
  if (!in.Checks(0)) throw EToolError(NotAnUndoFile);
  undo.ImagePath.assign(reinterpret_cast<const char*>(path), pathLength);
  // Each block takes at least its header and one byte: a count the file
  // cannot hold is refused before anything is allocated for it.
  if (count > in.Left() / (UndoBlockHeaderBytes + 4 + 2)) throw EToolError(NotAnUndoFile);
  undo.Blocks.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    in.Damaged = "the undo file is damaged in block " + std::to_string(i + 1) + " of " + std::to_string(count) +
                 (i > 0 ? ", after " + BlockPlace(undo, undo.Blocks.back()) : std::string()) + "; nothing changed";
    const std::size_t from = in.At;
    TUndoBlock block;
    block.Offset = in.Quad();
    const std::uint32_t length = in.Long();
    block.OldCheck = in.Long();
    block.NewCheck = in.Long();
    if (length == 0 || length > UndoBlockSize) throw EToolError(in.Damaged);
    const std::uint8_t* old = in.Take(length);
    const std::uint8_t* fresh = in.Take(length);
    if (!in.Checks(from) || block.OldCheck != ComputeEdc(old, length) || block.NewCheck != ComputeEdc(fresh, length))
      throw EToolError(in.Damaged);
    block.Old.assign(old, old + length);
    block.New.assign(fresh, fresh + length);
    undo.Blocks.push_back(std::move(block));
  }
  if (in.Left() != 0) throw EToolError(NotAnUndoFile);
}

}  // namespace

std::vector<std::uint8_t> EncodeUndo(const TUndo& undo) {
  const std::vector<std::uint8_t> header = UndoHeader(undo.ImagePath, undo.ImageSize, undo.SectorSize, undo.Blocks.size());
  std::vector<TBlockRecord> blocks;
  blocks.reserve(undo.Blocks.size());
  std::size_t bytes = header.size();
  for (const TUndoBlock& b : undo.Blocks) {
    blocks.push_back({b.Offset, b.Old.data(), b.New.data(), b.Old.size(), b.New.size(), b.OldCheck, b.NewCheck});
    bytes += UndoRecordBytes(b.Old.size(), b.New.size());
  }
  std::vector<std::uint8_t> out(bytes);
  WriteUndoLayout(out.data(), header, blocks, false);
  return out;
}

TUndo DecodeUndo(rtl::TByteView bytes) {
  TUndoReader in(bytes, NotAnUndoFile);
  if (bytes.Size < UndoHeaderBytes || std::memcmp(in.Take(sizeof UndoMagic), UndoMagic, sizeof UndoMagic) != 0)
    throw EToolError(NotAnUndoFile);
  TUndo undo;
  const std::uint32_t version = in.Long();
  if (version == 1) DecodeRegions(in, bytes, undo);
  else if (version == UndoVersion) DecodeBlocks(in, undo);
  else throw EToolError("an undo file of another version of timkit");
  // Blocks in order and apart, inside the image: anything else was never written by us.
  std::uint64_t end = 0;
  for (const TUndoBlock& b : undo.Blocks) {
    if (b.Offset < end || b.Old.size() > undo.ImageSize || b.Offset > undo.ImageSize - b.Old.size())
      throw EToolError(NotAnUndoFile);
    end = b.Offset + b.Old.size();
  }
  return undo;
}

namespace {

constexpr char NotMadeFor[] = "not the image this undo file was made for";

EToolError Refused(const std::string& imagePath, const std::string& reason) {
  return EToolError(imagePath + ": " + reason);
}

// The image, opened to be written back into, unless no one may write it.
int OpenUndoTarget(const std::string& imagePath, bool writeReadOnly) {
  try {
    RefuseReadOnly(imagePath, writeReadOnly);
  } catch (const EToolError& e) {
    throw Refused(imagePath, std::string(e.what()) + "; nothing changed");
  }
  const int fd = ::open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw Refused(imagePath, SystemReason(errno));
  return fd;
}

// What the image holds of the undo file's blocks: those to put back, and
// whether the write they undo had stopped part way. Each block holds its
// old bytes, or its new ones where the write got that far; one, the block
// being written when it stopped, may hold some of each. Anything else was
// changed since, and is refused with the place it was changed.
struct TJudged {
  std::vector<const TUndoBlock*> Back;
  bool Torn = false;
};

TJudged JudgeBlocks(int fd, const TUndo& undo, const std::string& imagePath) {
  TJudged judged;
  const TUndoBlock* torn = nullptr;
  bool anyOld = false;  // of a block the write changes
  std::vector<std::uint8_t> now;
  for (const TUndoBlock& block : undo.Blocks) {
    now.resize(block.Old.size());
    ReadExactly(fd, block.Offset, now.data(), now.size());
    if (now == block.Old) {
      anyOld = anyOld || block.OldCheck != block.NewCheck;
      continue;
    }
    judged.Back.push_back(&block);
    if (ComputeEdc(now.data(), now.size()) == block.NewCheck) continue;
    const std::string notMadeFor = NotMadeFor;
    const std::string since = " is neither the old nor the new bytes: changed since; nothing changed";
    // An undo file of version 1 has no new bytes to tell a torn block by.
    if (block.New.size() != now.size()) throw Refused(imagePath, notMadeFor + ": " + BlockPlace(undo, block) + since);
    // The first byte that is neither: where it was changed since.
    std::size_t changed = 0;
    while (changed < now.size() && (now[changed] == block.Old[changed] || now[changed] == block.New[changed]))
      ++changed;
    if (changed < now.size())
      throw Refused(imagePath, notMadeFor + ": " + Place(undo, block.Offset + changed, 1) + since);
    if (torn)
      throw Refused(imagePath, notMadeFor + ": " + BlockPlace(undo, *torn) + " and " + BlockPlace(undo, block) +
                                   " are both part old, part new, where one write stops in one place: changed since; "
                                   "nothing changed");
    torn = &block;
  }
  judged.Torn = torn || anyOld;
  return judged;
}

// Writes the old bytes of the blocks back, syncs them and reads them back.
void PutBack(int fd, const std::vector<const TUndoBlock*>& back, TUndoReport& report) {
  const std::string again = "; run the same command again";
  std::uint64_t runEnd = UINT64_MAX;
  for (const TUndoBlock* block : back) {
    if (int err = WriteExactly(fd, block->Offset, block->Old.data(), block->Old.size()))
      throw Refused(report.ImagePath, "cannot write: " + SystemReason(err) + again);
    if (block->Offset != runEnd) ++report.Regions;
    runEnd = block->Offset + block->Old.size();
    report.Bytes += block->Old.size();
  }
  if (int err = SyncData(fd)) throw Refused(report.ImagePath, "cannot write: " + SystemReason(err) + again);
  std::vector<std::uint8_t> now;
  for (const TUndoBlock* block : back) {
    now.resize(block->Old.size());
    ReadExactly(fd, block->Offset, now.data(), now.size());
    if (now != block->Old) throw Refused(report.ImagePath, "the bytes read back are not those written" + again);
  }
}

}  // namespace

TUndoReport UndoPatch(const std::string& undoPath, const std::string& imagePath, bool writeReadOnly) {
  const std::vector<std::uint8_t> bytes = rtl::ReadWholeFile(undoPath, static_cast<std::size_t>(MaxUndoBytes));
  const TUndo undo = DecodeUndo({bytes.data(), bytes.size()});
  TUndoReport report;
  report.ImagePath = imagePath.empty() ? undo.ImagePath : imagePath;
  TDescriptor image(OpenUndoTarget(report.ImagePath, writeReadOnly));
  struct stat info;
  if (::fstat(image.Fd, &info) != 0) throw Refused(report.ImagePath, SystemReason(errno));
  if (static_cast<std::uint64_t>(info.st_size) != undo.ImageSize)
    throw Refused(report.ImagePath, std::string(NotMadeFor) + " (another size); nothing changed");
  const TJudged judged = JudgeBlocks(image.Fd, undo, report.ImagePath);
  if (judged.Back.empty()) {
    report.AlreadyOriginal = true;
    return report;
  }
  report.Torn = judged.Torn;
  PutBack(image.Fd, judged.Back, report);
  return report;
}

}  // namespace disc
