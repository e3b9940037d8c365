#include "scan/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace scan {

TFile::TFile(const std::string& path) : FilePath(path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
  Descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Descriptor < 0) throw EScanError(std::strerror(errno));
  struct stat info;
  if (fstat(Descriptor, &info) != 0) {
    int err = errno;
    close(Descriptor);
    throw EScanError(std::strerror(err));
  }
  if (!S_ISREG(info.st_mode)) {
    close(Descriptor);
    throw EScanError(S_ISDIR(info.st_mode) ? "is a folder" : "not a regular file");
  }
  FileSize = static_cast<std::uint64_t>(info.st_size);
  posix_fadvise(Descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
}

TFile::~TFile() {
  if (Descriptor >= 0) close(Descriptor);
}

std::size_t TFile::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = pread(Descriptor, into + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EScanError(std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  Read += done;
  return done;
}

std::size_t TFile::ReadVector(std::uint64_t offset, const struct iovec* pieces, std::size_t count) const {
  ssize_t n;
  do {
    n = preadv(Descriptor, pieces, static_cast<int>(count), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw EScanError(std::strerror(errno));
  // A short read leaves the rest to the caller's next, exact read.
  Read += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

bool TByteSource::ReadRuns(std::uint64_t offset, std::uint8_t* buffer, std::size_t capacity,
                           std::vector<TRun>& runs) const {
  runs.clear();
  const std::size_t n = ReadAt(offset, buffer, capacity);
  if (n > 0) runs.push_back({offset, buffer, n});
  return n == capacity;
}

TFileRegion::TFileRegion(std::shared_ptr<const TFile> file, std::uint64_t start, std::uint64_t length)
    : File(std::move(file)), Start(start), Length(length) {}

std::size_t TFileRegion::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  if (offset >= Length) return 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, Length - offset));
  return File->ReadAt(Start + offset, into, count);
}

std::size_t TMemorySource::ReadAt(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  if (offset >= Size) return 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, Size - offset));
  std::memcpy(into, Data + offset, count);
  return count;
}

bool TMemorySource::ReadRuns(std::uint64_t offset, std::uint8_t*, std::size_t, std::vector<TRun>& runs) const {
  runs.clear();
  if (offset < Size) runs.push_back({offset, Data + offset, static_cast<std::size_t>(Size - offset)});
  return false;
}

}  // namespace scan
