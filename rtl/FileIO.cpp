#include "rtl/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "rtl/SysUtils.h"

namespace rtl {

TFile::~TFile() {
  if (File) std::fclose(File);
}

void TFile::Fail(int err) { throw FileError(err, Path); }

void TFile::OpenRead(const std::string& path) {
  Path = path;
  errno = 0;
  File = std::fopen(path.c_str(), "rb");
  if (!File) Fail(errno ? errno : EIO);
}

std::size_t TFile::BlockRead(void* buffer, std::size_t count) {
  errno = 0;
  std::size_t done = std::fread(buffer, 1, count, File);
  if (done < count && std::ferror(File)) Fail(errno ? errno : EIO);
  return done;
}

void TFile::Skip(unsigned long long count) {
  while (count > 0) {
    long step = count > LONG_MAX ? LONG_MAX : static_cast<long>(count);
    errno = 0;
    if (std::fseek(File, step, SEEK_CUR) != 0) Fail(errno ? errno : EIO);
    count -= static_cast<unsigned long long>(step);
  }
}

void TFile::Close() {
  std::FILE* f = File;
  File = nullptr;
  errno = 0;
  if (f && std::fclose(f) != 0) Fail(errno ? errno : EIO);
}

namespace {

int WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return 0;
}

// mkstemp makes the file readable by its owner only; give it the mode a
// plainly created file would have.
void UsualMode(int fd) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);  // failing leaves the file private, which is no reason to fail the write
}

}  // namespace

int ReplaceFile(const std::string& path, std::initializer_list<TByteRun> runs) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return errno;
  UsualMode(fd);
  int err = 0;
  for (const TByteRun& run : runs)
    if (err == 0) err = WriteAll(fd, static_cast<const std::uint8_t*>(run.Data), run.Size);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  return err;
}

}  // namespace rtl
