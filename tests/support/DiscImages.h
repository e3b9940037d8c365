// Disc images for the scanner's tests and benchmark: ISO 9660 images made by
// genisoimage from a folder, wrapped here into raw 2,352-byte Mode 2 Form 1
// sectors with their EDC and ECC (disc::BuildSector), with a .cue sheet.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "disc/SectorCodes.h"

namespace discimages {

constexpr std::size_t Block = 2048;
constexpr std::size_t RawSector = 2352;

// One raw sector at `lba` holding `data` (2,048 bytes, or 2,324 for Form 2),
// with its EDC and ECC as a mastering tool writes them.
inline void AppendRawSector(std::vector<std::uint8_t>& out, std::uint32_t lba, const std::uint8_t* data,
                            bool form2 = false) {
  const std::size_t start = out.size();
  out.resize(start + RawSector);
  disc::BuildSector(out.data() + start, form2 ? disc::TSectorKind::Mode2Form2 : disc::TSectorKind::Mode2Form1, lba,
                    data);
}

// Every whole block of `iso` as a raw sector, into `raw` (its memory reused).
inline void WrapBlocksInto(const std::vector<std::uint8_t>& iso, std::vector<std::uint8_t>& raw,
                           std::uint32_t firstLba = 0) {
  raw.clear();
  raw.reserve(iso.size() / Block * RawSector);
  for (std::size_t at = 0; at + Block <= iso.size(); at += Block)
    AppendRawSector(raw, firstLba + static_cast<std::uint32_t>(at / Block), iso.data() + at);
}

inline std::vector<std::uint8_t> WrapBlocks(const std::vector<std::uint8_t>& iso, std::uint32_t firstLba = 0) {
  std::vector<std::uint8_t> raw;
  WrapBlocksInto(iso, raw, firstLba);
  return raw;
}

// Streams an ISO image file into a raw image file, a few megabytes at a time.
inline void WrapIsoFile(const std::string& isoPath, const std::string& binPath) {
  std::ifstream in(isoPath, std::ios::binary);
  std::ofstream out(binPath, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> chunk(Block * 2048);
  std::uint32_t lba = 0;
  while (in) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(in.gcount()) / Block * Block);
    std::vector<std::uint8_t> raw = WrapBlocks(chunk, lba);
    out.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    lba += static_cast<std::uint32_t>(chunk.size() / Block);
    chunk.resize(Block * 2048);
  }
  if (!out) throw std::runtime_error("cannot write " + binPath);
}

inline void WriteCueSheet(const std::string& cuePath, const std::string& binName) {
  std::ofstream cue(cuePath, std::ios::trunc);
  cue << "FILE \"" << binName << "\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n";
  if (!cue) throw std::runtime_error("cannot write " + cuePath);
}

// An ISO 9660 image of `folder`, as genisoimage makes it (plain ISO 9660
// names, no extensions).
inline void MakeIso(const std::string& folder, const std::string& isoPath) {
  const std::string command = "genisoimage -quiet -o '" + isoPath + "' '" + folder + "' 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("genisoimage failed: " + command);
}

}  // namespace discimages
