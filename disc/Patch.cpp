#include "disc/Patch.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "disc/SectorCodes.h"
#include "disc/Sectors.h"
#include "rtl/Endian.h"

namespace disc {

namespace {

using rtl::EToolError;
using rtl::SystemReason;

constexpr char UndoMagic[12] = {'M', 'O', 'R', 'V', 'I', 'K', '-', 'U', 'N', 'D', 'O', '\n'};
constexpr std::uint32_t UndoVersion = 1;
// Far past any TIM; a damaged or foreign file claiming more is refused
// before anything is allocated.
constexpr std::uint64_t MaxUndoBytes = std::uint64_t{1} << 30;

// The image file's bytes at `offset`, before and after.
struct TRegion {
  std::uint64_t Offset = 0;
  std::vector<std::uint8_t> Original, Patched;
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

int SyncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void SyncFolder(const std::string& path) {
  TDescriptor folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Fd >= 0) ::fsync(folder.Fd);
}

std::string AbsolutePath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  std::free(real);
  return out;
}

std::uint32_t Checksum(const std::vector<std::uint8_t>& bytes) { return ComputeEdc(bytes.data(), bytes.size()); }

// The regions the pieces touch: whole sectors in a raw image, so each one's
// codes can be computed again; the pieces' own bytes otherwise. Adjacent
// and overlapping ones are joined.
std::vector<TRegion> RegionsOf(const TPatch& patch, std::uint64_t fileSize) {
  struct TSpan {
    std::uint64_t Begin, End;
  };
  std::vector<TSpan> spans;
  for (const TPatchPiece& piece : patch.Pieces) {
    if (piece.Bytes.empty()) continue;
    std::uint64_t begin = piece.FileOffset, end = piece.FileOffset + piece.Bytes.size();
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
  std::vector<TRegion> regions;
  for (const TSpan& s : joined) {
    TRegion region;
    region.Offset = s.Begin;
    region.Original.resize(static_cast<std::size_t>(s.End - s.Begin));
    regions.push_back(std::move(region));
  }
  return regions;
}

// Reads the regions' bytes and makes their patched forms.
void PrepareRegions(int fd, const TPatch& patch, std::vector<TRegion>& regions, TPatchReport& report) {
  for (TRegion& region : regions) {
    ReadExactly(fd, region.Offset, region.Original.data(), region.Original.size());
    region.Patched = region.Original;
  }
  for (const TPatchPiece& piece : patch.Pieces) {
    for (TRegion& region : regions) {
      const std::uint64_t end = region.Offset + region.Patched.size();
      if (piece.FileOffset < region.Offset || piece.FileOffset >= end) continue;
      std::memcpy(region.Patched.data() + (piece.FileOffset - region.Offset), piece.Bytes.data(), piece.Bytes.size());
      break;
    }
  }
  if (patch.SectorSize != RawSectorSize) {
    for (const TRegion& region : regions) report.BytesWritten += region.Patched.size();
    return;
  }
  bool first = true;
  for (TRegion& region : regions) {
    for (std::size_t at = 0; at + RawSectorSize <= region.Patched.size(); at += RawSectorSize) {
      std::uint8_t* sector = region.Patched.data() + at;
      if (first) report.FirstSector = (region.Offset + at) / RawSectorSize;
      first = false;
      ++report.SectorsTouched;
      if (std::memcmp(sector, region.Original.data() + at, RawSectorSize) == 0) continue;
      const TSectorKind kind = SectorKindOf(sector);
      if (kind == TSectorKind::Uncoded) continue;
      WriteSectorCodes(sector, kind);
      ++report.SectorsRecoded;
    }
    report.BytesWritten += region.Patched.size();
  }
}

void PutLong(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  rtl::StoreLong(b, v);
  out.insert(out.end(), b, b + 4);
}

void PutQuad(std::vector<std::uint8_t>& out, std::uint64_t v) {
  PutLong(out, static_cast<std::uint32_t>(v));
  PutLong(out, static_cast<std::uint32_t>(v >> 32));
}

// The undo file: magic, version, the image's absolute path and size, then
// each region's offset, length, checksums of its original and patched
// bytes and the original bytes; last a checksum of everything before it.
std::vector<std::uint8_t> EncodeUndo(const std::string& imagePath, std::uint64_t imageSize,
                                     const std::vector<TRegion>& regions) {
  std::vector<std::uint8_t> out(UndoMagic, UndoMagic + sizeof UndoMagic);
  PutLong(out, UndoVersion);
  PutLong(out, static_cast<std::uint32_t>(imagePath.size()));
  out.insert(out.end(), imagePath.begin(), imagePath.end());
  PutQuad(out, imageSize);
  PutLong(out, static_cast<std::uint32_t>(regions.size()));
  for (const TRegion& r : regions) {
    PutQuad(out, r.Offset);
    PutLong(out, static_cast<std::uint32_t>(r.Original.size()));
    PutLong(out, Checksum(r.Original));
    PutLong(out, Checksum(r.Patched));
    out.insert(out.end(), r.Original.begin(), r.Original.end());
  }
  PutLong(out, ComputeEdc(out.data(), out.size()));
  return out;
}

// Writes the undo file whole and synced under a name nothing else has:
// through a temporary and a hard link, which fails rather than replace.
std::string WriteUndoFile(const std::vector<std::uint8_t>& bytes, const std::string& imagePath,
                          const std::string& wanted, bool sync) {
  std::string temp = (wanted.empty() ? imagePath : wanted) + ".XXXXXX";
  TDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Fd < 0) throw EToolError("cannot write the undo file beside it: " + SystemReason(errno));
  struct TRemove {
    const std::string& Path;
    ~TRemove() { ::unlink(Path.c_str()); }
  } remove{temp};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.Fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EToolError("cannot write the undo file: " + SystemReason(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd.Fd) != 0) throw EToolError("cannot write the undo file: " + SystemReason(errno));
  for (unsigned n = 1;; ++n) {
    std::string name = wanted;
    if (name.empty()) name = imagePath + ".undo" + (n == 1 ? "" : "." + std::to_string(n));
    if (::link(temp.c_str(), name.c_str()) == 0) {
      if (sync) SyncFolder(name);
      return name;
    }
    if (errno != EEXIST) throw EToolError("cannot write the undo file " + name + ": " + SystemReason(errno));
    if (!wanted.empty()) throw EToolError("the undo file " + wanted + " exists already; it is never overwritten");
  }
}

// Puts back the original bytes of regions [0, count); whether all went back and reached the disc.
bool PutBack(int fd, const std::vector<TRegion>& regions, std::size_t count) {
  bool ok = true;
  for (std::size_t i = 0; i < count; ++i)
    ok = WriteExactly(fd, regions[i].Offset, regions[i].Original.data(), regions[i].Original.size()) == 0 && ok;
  return SyncFile(fd) == 0 && ok;
}

bool Holds(int fd, const TRegion& region, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> now(bytes.size());
  try {
    ReadExactly(fd, region.Offset, now.data(), now.size());
  } catch (const EToolError&) {
    return false;
  }
  return now == bytes;
}

}  // namespace

std::string FreeUndoPath(const std::string& imagePath) {
  for (unsigned n = 1;; ++n) {
    std::string name = imagePath + ".undo" + (n == 1 ? "" : "." + std::to_string(n));
    struct stat info;
    if (::lstat(name.c_str(), &info) != 0 && errno == ENOENT) return name;
  }
}

TPatchReport ApplyPatch(const TPatch& patch, const std::string& undoPath, const std::function<void()>& check) {
  TDescriptor image(::open(patch.ImagePath.c_str(), O_RDWR | O_CLOEXEC));
  if (image.Fd < 0) throw EToolError(SystemReason(errno));
  struct stat info;
  if (::fstat(image.Fd, &info) != 0) throw EToolError(SystemReason(errno));
  if (!S_ISREG(info.st_mode)) throw EToolError("not a regular file");

  TPatchReport report;
  std::vector<TRegion> regions = RegionsOf(patch, static_cast<std::uint64_t>(info.st_size));
  PrepareRegions(image.Fd, patch, regions, report);
  if (std::all_of(regions.begin(), regions.end(), [](const TRegion& r) { return r.Original == r.Patched; })) {
    report.BytesWritten = 0;
    return report;  // it holds them already; nothing to undo
  }
  report.UndoPath = WriteUndoFile(EncodeUndo(AbsolutePath(patch.ImagePath), static_cast<std::uint64_t>(info.st_size),
                                             regions),
                                  patch.ImagePath, undoPath, patch.Sync);

  // From here on every failure says what the image is left as.
  const auto fail = [&](const std::string& reason, std::size_t written) {
    if (PutBack(image.Fd, regions, written) && ::unlink(report.UndoPath.c_str()) == 0)
      throw EPatchFailed(reason, TImageState::Unchanged, {});
    throw EPatchFailed(reason, TImageState::Restorable, report.UndoPath);
  };
  for (std::size_t i = 0; i < regions.size(); ++i)
    if (int err = WriteExactly(image.Fd, regions[i].Offset, regions[i].Patched.data(), regions[i].Patched.size()))
      fail("cannot write: " + SystemReason(err), i + 1);
  if (int err = patch.Sync ? SyncFile(image.Fd) : 0) fail("cannot write: " + SystemReason(err), regions.size());
  for (const TRegion& region : regions)
    if (!Holds(image.Fd, region, region.Patched)) fail("the bytes read back are not those written", regions.size());
  if (check) {
    try {
      check();
    } catch (const EToolError& e) {
      fail(e.what(), regions.size());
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

  std::string temp = outputPath + ".XXXXXX";
  TDescriptor copy(::mkostemp(temp.data(), O_CLOEXEC));
  if (copy.Fd < 0) rtl::ThrowSystemError(outputPath, errno);
  bool keep = false;
  struct TRemove {
    const std::string& Path;
    const bool& Keep;
    ~TRemove() {
      if (!Keep) ::unlink(Path.c_str());
    }
  } remove{temp, keep};
  ::fchmod(copy.Fd, info.st_mode & 07777);

  // In the kernel: a reflink where the file system shares extents, else a
  // copy that never passes through this process.
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::copy_file_range(source.Fd, nullptr, copy.Fd, nullptr, static_cast<std::size_t>(size - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && done == 0) {
      std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
      for (std::uint64_t at = 0; at < size;) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        ReadExactly(source.Fd, at, buffer.data(), step);
        if (int err = WriteExactly(copy.Fd, at, buffer.data(), step))
          rtl::ThrowSystemError(outputPath, err);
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
  std::vector<TRegion> regions = RegionsOf(patch, size);
  PrepareRegions(source.Fd, patch, regions, report);
  for (const TRegion& region : regions)
    if (int err = WriteExactly(copy.Fd, region.Offset, region.Patched.data(), region.Patched.size()))
      rtl::ThrowSystemError(outputPath, err);
  if (int err = SyncFile(copy.Fd)) rtl::ThrowSystemError(outputPath, err);
  if (check) check(temp);
  if (::rename(temp.c_str(), outputPath.c_str()) != 0) rtl::ThrowSystemError(outputPath, errno);
  keep = true;
  SyncFolder(outputPath);
  return report;
}

namespace {

// Reads an undo file's fields in order; any shortfall is a damaged file.
class TUndoReader {
public:
  explicit TUndoReader(const std::vector<std::uint8_t>& bytes) : Bytes(bytes) {}
  const std::uint8_t* Take(std::size_t n) {
    if (Bytes.size() - At < n) throw EToolError("not an undo file of timkit, or a damaged one");
    const std::uint8_t* p = Bytes.data() + At;
    At += n;
    return p;
  }
  std::uint32_t Long() { return rtl::LoadLong(Take(4)); }
  std::uint64_t Quad() {
    const std::uint64_t low = Long();
    return low | std::uint64_t{Long()} << 32;
  }
  std::size_t Left() const { return Bytes.size() - At; }

private:
  const std::vector<std::uint8_t>& Bytes;
  std::size_t At = 0;
};

}  // namespace

TUndoReport UndoPatch(const std::string& undoPath, const std::string& imagePath) {
  const std::vector<std::uint8_t> bytes = rtl::ReadWholeFile(undoPath, static_cast<std::size_t>(MaxUndoBytes));
  const EToolError damaged("not an undo file of timkit, or a damaged one");
  if (bytes.size() < sizeof UndoMagic + 8 || std::memcmp(bytes.data(), UndoMagic, sizeof UndoMagic) != 0) throw damaged;
  if (ComputeEdc(bytes.data(), bytes.size() - 4) != rtl::LoadLong(bytes.data() + bytes.size() - 4)) throw damaged;
  TUndoReader in(bytes);
  in.Take(sizeof UndoMagic);
  if (in.Long() != UndoVersion) throw EToolError("an undo file of another version of timkit");
  const std::uint32_t pathLength = in.Long();
  const std::uint8_t* path = in.Take(pathLength);
  TUndoReport report;
  report.ImagePath = imagePath.empty() ? std::string(reinterpret_cast<const char*>(path), pathLength) : imagePath;
  const std::uint64_t imageSize = in.Quad();
  const std::uint32_t count = in.Long();
  std::vector<TRegion> regions;
  std::vector<std::uint32_t> patchedSums;
  for (std::uint32_t i = 0; i < count; ++i) {
    TRegion region;
    region.Offset = in.Quad();
    const std::uint32_t length = in.Long();
    const std::uint32_t originalSum = in.Long();
    patchedSums.push_back(in.Long());
    const std::uint8_t* original = in.Take(length);
    region.Original.assign(original, original + length);
    if (Checksum(region.Original) != originalSum) throw damaged;
    regions.push_back(std::move(region));
  }
  if (in.Left() != 4) throw damaged;

  TDescriptor image(::open(report.ImagePath.c_str(), O_RDWR | O_CLOEXEC));
  if (image.Fd < 0) throw EToolError(report.ImagePath + ": " + SystemReason(errno));
  struct stat info;
  if (::fstat(image.Fd, &info) != 0) throw EToolError(report.ImagePath + ": " + SystemReason(errno));
  const std::string notMadeFor = report.ImagePath + ": not the image this undo file was made for";
  if (static_cast<std::uint64_t>(info.st_size) != imageSize) throw EToolError(notMadeFor + " (another size); nothing changed");
  // Each region must hold its patched bytes, or its original ones where a
  // write never happened: anything else is another image.
  bool anyPatched = false;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    std::vector<std::uint8_t> now(regions[i].Original.size());
    ReadExactly(image.Fd, regions[i].Offset, now.data(), now.size());
    if (now == regions[i].Original) continue;
    if (Checksum(now) != patchedSums[i]) throw EToolError(notMadeFor + "; nothing changed");
    anyPatched = true;
  }
  report.Regions = count;
  if (!anyPatched) {
    report.AlreadyOriginal = true;
    return report;
  }
  for (const TRegion& region : regions) {
    if (int err = WriteExactly(image.Fd, region.Offset, region.Original.data(), region.Original.size()))
      throw EToolError(report.ImagePath + ": cannot write: " + SystemReason(err) + "; run the same command again");
    report.Bytes += region.Original.size();
  }
  if (int err = SyncFile(image.Fd))
    throw EToolError(report.ImagePath + ": cannot write: " + SystemReason(err) + "; run the same command again");
  for (const TRegion& region : regions)
    if (!Holds(image.Fd, region, region.Original))
      throw EToolError(report.ImagePath + ": the bytes read back are not those written; run the same command again");
  return report;
}

}  // namespace disc
