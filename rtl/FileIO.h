// Sequential file access with the count of bytes transferred. A short read at
// the end of a file is not an error; a failing open, read or close raises
// EInOutError with the system error code. Opening never waits: a FIFO or
// device reads as what it holds at the moment (a FIFO with no writer as an
// empty file).
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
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

// A run of bytes to write.
struct TByteRun {
  const void* Data;
  std::size_t Size;
};

// Writes the runs, one after the other, to a temporary file beside `path`
// and renames it over `path`, so `path` is either the complete new file or
// what it was before. Returns 0, or the system error code of the failure
// (the temporary file is then removed).
int ReplaceFile(const std::string& path, std::initializer_list<TByteRun> runs);

// Writes the runs into `path` itself, created or truncated: for a file that
// another program made and reads through a descriptor it keeps open, which
// a renamed replacement would never reach. Returns 0 or the system error code.
int OverwriteFile(const std::string& path, std::initializer_list<TByteRun> runs);

}  // namespace rtl
