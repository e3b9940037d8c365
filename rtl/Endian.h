// Little-endian words and longs in byte buffers: the byte order of TIM and
// BMP files, whatever the host's; and PNG's big-endian longs.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace rtl {

inline std::uint16_t LoadWord(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

inline std::uint32_t LoadLong(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void StoreWord(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// On a little-endian host one unaligned store; GCC does not always merge
// the four byte stores inside a loop.
inline void StoreLong(std::uint8_t* p, std::uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, &v, 4);
#else
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
#endif
}

// Appended to a buffer being written: TIM and undo files little-endian,
// PNG's chunks big-endian.
inline void PutWord(std::vector<std::uint8_t>& out, std::uint16_t v) {
  std::uint8_t b[2];
  StoreWord(b, v);
  out.insert(out.end(), b, b + 2);
}

inline void PutLong(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  StoreLong(b, v);
  out.insert(out.end(), b, b + 4);
}

inline void PutBigLong(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace rtl
