// Sequential file access with the count of bytes transferred. A short read at
// the end of a file is not an error; a failing open, read or close raises
// EInOutError with the system error code. Opening never waits: a FIFO or
// device reads as what it holds at the moment (a FIFO with no writer as an
// empty file).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace rtl {

class TFile {
public:
  TFile() = default;
  ~TFile();  // closes quietly if still open (an exception is on its way)
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  void OpenRead(const std::string& path);
  std::size_t BlockRead(void* buffer, std::size_t count);
  // Moves the position forward; past the end of the file later reads deliver 0 bytes.
  void Skip(unsigned long long count);
  void Close();

private:
  [[noreturn]] void Fail(int err);
  int Handle = -1;
  std::string Path;
};

}  // namespace rtl
