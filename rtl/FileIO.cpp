#include "rtl/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "rtl/SysUtils.h"

namespace rtl {

TFile::~TFile() {
  if (Handle >= 0) ::close(Handle);
}

void TFile::Fail(int err) { throw FileError(err, Path); }

// Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none
// comes; with it the open returns at once and reads deliver what is there.
void TFile::OpenRead(const std::string& path) {
  Path = path;
  errno = 0;
  Handle = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Handle < 0) Fail(errno ? errno : EIO);
}

std::size_t TFile::BlockRead(void* buffer, std::size_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = ::read(Handle, p + done, count - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // nothing more is there yet: as at the end of a file
    Fail(errno);
  }
  return done;
}

void TFile::Skip(unsigned long long count) {
  constexpr unsigned long long MaxStep = std::numeric_limits<off_t>::max() / 2;
  while (count > 0) {
    const unsigned long long step = std::min(count, MaxStep);
    errno = 0;
    if (::lseek(Handle, static_cast<off_t>(step), SEEK_CUR) < 0) Fail(errno ? errno : EIO);
    count -= step;
  }
}

void TFile::Close() {
  const int handle = Handle;
  Handle = -1;
  if (handle >= 0 && ::close(handle) != 0) Fail(errno ? errno : EIO);
}

}  // namespace rtl
