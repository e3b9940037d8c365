#include "rtl/FileIO.h"

#include <cerrno>
#include <climits>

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

}  // namespace rtl
