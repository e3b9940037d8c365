// The primary volume's directory tree of an ISO 9660 image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disc/Sectors.h"

namespace disc {

// Limits against hostile file systems; no real disc comes near them.
constexpr std::size_t MaxDiscEntries = std::size_t{1} << 20;
constexpr unsigned MaxDirectoryDepth = 64;
// A directory's path, in bytes: twice what ISO 9660 allows (255). Each
// name under it is kept with its whole path, and a hostile disc lists
// hundreds of thousands.
constexpr std::size_t MaxDiscPathBytes = 512;

// Sectors [First, End).
struct TSectorRun {
  std::uint32_t First, End;
};

struct TDiscFile {
  std::string Path;     // cleaned and unique (see CleanDiscName)
  std::uint32_t Sector;
  std::uint32_t Sectors;
  std::uint64_t Limit;  // bytes the stream holds; a Form 2 file is read whole
};

// Reads the file system of `image` into `files` and marks in `used` the
// sectors its directories and files take; files past the first `budget`
// bytes listed are left out. What a user should know about it goes to
// `notes`, a few of each kind and then how many more. False when the image
// holds no ISO 9660 file system.
bool ReadFileSystem(const TSectorImage& image, std::uint64_t budget, std::vector<std::string>& notes,
                    std::vector<TDiscFile>& files, std::vector<TSectorRun>& used);

}  // namespace disc
