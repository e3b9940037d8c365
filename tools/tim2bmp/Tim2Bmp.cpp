#include "tools/tim2bmp/Tim2Bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <ostream>

#include "rtl/SysUtils.h"

namespace tim2bmp {

namespace {

const char* const SNotTimFile = "NOT TIMFILE!";
const char* const SUsage = "usage: tim2bmp IN.tim OUT.bmp";

void PutLong(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

// mkstemp makes the file readable by its owner only; give it the mode a
// plainly created file would have.
void UsualMode(int fd) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);  // failing leaves the file private, which is no reason to fail the write
}

}  // namespace

std::array<std::uint8_t, FileHeaderSize> FileHeader(const decode::TDib& dib) {
  std::array<std::uint8_t, FileHeaderSize> h{};
  h[0] = 'B';
  h[1] = 'M';
  // Both sizes fit: the pixel array is bounded by decode::MaxPixelArrayBytes.
  PutLong(&h[2], static_cast<std::uint32_t>(FileHeaderSize + dib.HeaderSize + dib.PixelsSize));
  PutLong(&h[10], static_cast<std::uint32_t>(FileHeaderSize + dib.HeaderSize));
  return h;
}

void WriteBmpFile(const std::string& path, const decode::TDib& dib) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) throw rtl::EFCreateError(path);
  UsualMode(fd);
  const auto header = FileHeader(dib);
  bool ok = WriteAll(fd, header.data(), header.size()) && WriteAll(fd, dib.Header.get(), dib.HeaderSize) &&
            WriteAll(fd, dib.Pixels.get(), dib.PixelsSize);
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    throw rtl::EFCreateError(path);
  }
}

decode::TReadResult ConvertFile(const std::string& in, const std::string& out) {
  auto state = std::make_unique<decode::TImageState>();
  if (decode::ReadTimFile(in, *state) == decode::TReadResult::NotTim) return decode::TReadResult::NotTim;
  decode::TDib dib = decode::BuildBitmap(*state);
  state.reset();
  WriteBmpFile(out, dib);
  return decode::TReadResult::Loaded;
}

int Run(const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() != 2) {
    err << SUsage << "\n";
    return ExitUsage;
  }
  try {
    if (ConvertFile(args[0], args[1]) == decode::TReadResult::Loaded) return 0;
    err << SNotTimFile << ".\n";
  } catch (const rtl::Exception& e) {
    err << e.Message() << ".\n";
  } catch (const std::bad_alloc&) {
    err << rtl::SOutOfMemory << ".\n";
  }
  return ExitFailure;
}

}  // namespace tim2bmp
