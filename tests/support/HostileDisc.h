// A disc image written here to be hostile, for the scanner's and timkit's
// tests: names that climb out of a folder, a directory that lists its own
// parent under another name, sizes and positions past the image's end, a
// broken record. Sector 20 holds a 4-bit picture named X.TIM in SUB.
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

// The picture at sector 20.
inline std::vector<std::uint8_t> Picture() { return timgen::EncodeTim(timgen::MakeTestCard({})); }

// 2,048-byte sectors; wrap them for a raw image.
inline std::vector<std::uint8_t> Image() {
  std::vector<std::uint8_t> iso(24 * 2048, 0);
  std::uint8_t* pvd = iso.data() + 16 * 2048;
  pvd[0] = 1;
  std::copy_n("CD001", 5, pvd + 1);
  pvd[6] = 1;
  std::vector<std::uint8_t> rootRecord(34, 0);
  std::size_t at = 0;
  Record(rootRecord, at, 18, 2048, true, std::string(1, '\0'));
  std::copy(rootRecord.begin(), rootRecord.end(), pvd + 156);
  std::uint8_t* end = iso.data() + 17 * 2048;
  end[0] = 255;
  std::copy_n("CD001", 5, end + 1);

  std::vector<std::uint8_t> root(2048, 0);
  at = 0;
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
