// A disc image written here to be hostile, for the scanner's and timkit's
// tests: names that climb out of a folder, a directory that lists its own
// parent under another name, sizes and positions past the image's end, a
// broken record. Sector 20 holds a 4-bit picture named X.TIM in SUB. And
// the parts to build others: directories of thousands of entries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "rtl/Endian.h"
#include "tools/timgen/TimGen.h"

namespace hostile {

inline void Record(std::vector<std::uint8_t>& block, std::size_t& at, std::uint32_t extent, std::uint32_t size,
                   bool folder, const std::string& name) {
  const std::size_t length = 33 + name.size() + (name.size() % 2 == 0 ? 1 : 0);
  std::uint8_t* r = block.data() + at;
  r[0] = static_cast<std::uint8_t>(length);
  rtl::StoreLong(r + 2, extent);
  rtl::StoreLong(r + 10, size);
  for (int i = 0; i < 4; ++i) {
    r[6 + i] = static_cast<std::uint8_t>(extent >> (24 - 8 * i));
    r[14 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }
  r[25] = folder ? 2 : 0;
  r[32] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), r + 33);
  at += length;
}

// The primary volume descriptor at sector 16, naming a root directory at
// `rootSector` of `rootBytes`, and the terminator at 17.
inline void WriteVolumeDescriptors(std::vector<std::uint8_t>& iso, std::uint32_t rootSector, std::uint32_t rootBytes) {
  std::uint8_t* pvd = iso.data() + 16 * 2048;
  pvd[0] = 1;
  std::copy_n("CD001", 5, pvd + 1);
  pvd[6] = 1;
  std::vector<std::uint8_t> rootRecord(34, 0);
  std::size_t at = 0;
  Record(rootRecord, at, rootSector, rootBytes, true, std::string(1, '\0'));
  std::copy(rootRecord.begin(), rootRecord.end(), pvd + 156);
  std::uint8_t* end = iso.data() + 17 * 2048;
  end[0] = 255;
  std::copy_n("CD001", 5, end + 1);
}

struct TEntry {
  std::string Name;  // as on the disc: "A.TIM;1"
  std::uint32_t Extent, Size;
  bool Folder = false;
  bool FromImageStart = false;  // Extent counts from sector 0, not from the data
};

// Directory records from sector `first` on, as many sectors as they take,
// into `iso` (grown to hold them); returns the bytes they take, whole
// sectors.
inline std::uint32_t WriteDirectory(std::vector<std::uint8_t>& iso, std::uint32_t first,
                                    const std::vector<TEntry>& entries) {
  std::vector<std::uint8_t> block(2048, 0);
  std::size_t at = 0;
  std::uint32_t sector = first;
  auto flush = [&] {
    if (iso.size() < (sector + 1) * std::size_t{2048}) iso.resize((sector + 1) * std::size_t{2048}, 0);
    std::copy(block.begin(), block.end(), iso.begin() + sector * std::size_t{2048});
    std::fill(block.begin(), block.end(), 0);
    at = 0;
    ++sector;
  };
  Record(block, at, first, 0, true, std::string(1, '\0'));
  Record(block, at, first, 0, true, std::string(1, '\1'));
  for (const TEntry& e : entries) {
    if (at + 34 + e.Name.size() > 2048) flush();
    Record(block, at, e.Extent, e.Size, e.Folder, e.Name);
  }
  flush();
  return (sector - first) * 2048;
}

// An image whose root directory, from sector 18 on, lists `entries`, and
// `dataSectors` sectors of zeros right after it; the entries' extents count
// from the first data sector unless FromImageStart.
inline std::vector<std::uint8_t> ImageWithRoot(std::vector<TEntry> entries, std::uint32_t dataSectors) {
  std::vector<std::uint8_t> scratch;
  const std::uint32_t data = 18 + WriteDirectory(scratch, 0, entries) / 2048;
  for (TEntry& e : entries)
    if (!e.FromImageStart) e.Extent += data;
  std::vector<std::uint8_t> iso(18 * 2048, 0);
  const std::uint32_t rootBytes = WriteDirectory(iso, 18, entries);
  iso.resize((std::size_t{data} + dataSectors) * 2048, 0);
  WriteVolumeDescriptors(iso, 18, rootBytes);
  return iso;
}

// The picture at sector 20.
inline std::vector<std::uint8_t> Picture() { return timgen::EncodeTim(timgen::MakeTestCard({})); }

// 2,048-byte sectors; wrap them for a raw image.
inline std::vector<std::uint8_t> Image() {
  std::vector<std::uint8_t> iso(24 * 2048, 0);
  WriteVolumeDescriptors(iso, 18, 2048);

  std::vector<std::uint8_t> root(2048, 0);
  std::size_t at = 0;
  Record(root, at, 18, 2048, true, std::string(1, '\0'));
  Record(root, at, 18, 2048, true, std::string(1, '\1'));
  Record(root, at, 20, 2048, false, "..;1");
  Record(root, at, 20, 2048, false, "../../ESCAPE.TIM;1");
  Record(root, at, 20, 2048, false, "/tmp/ABS.TIM;1");
  Record(root, at, 20, 2048, false, std::string("\xff\x01" "ODD;1"));
  Record(root, at, 18, 2048, true, "LOOP");
  Record(root, at, 19, 2048, true, "..");
  Record(root, at, 21, 1u << 30, false, "PAST.END;1");
  Record(root, at, 4000000, 2048, false, "FAR;1");
  root[at] = 20;  // a record too short to hold its own name
  std::copy(root.begin(), root.end(), iso.begin() + 18 * 2048);

  std::vector<std::uint8_t> sub(2048, 0);
  at = 0;
  Record(sub, at, 18, 2048, true, "UP");
  Record(sub, at, 20, 2048, false, "X.TIM;1");
  std::copy(sub.begin(), sub.end(), iso.begin() + 19 * 2048);

  const std::vector<std::uint8_t> tim = Picture();
  std::copy(tim.begin(), tim.end(), iso.begin() + 20 * 2048);
  return iso;
}

}  // namespace hostile
