// PPF files built byte by byte from their published layouts, for the
// tests of patch reading: headers of each version and their records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace patchfiles {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t BlockOffset = 0x9320, BlockBytes = 1024;

inline void PutLittle(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Magic, encoding byte, a 50-byte description; PPF 2.0: the image's size and
// its block; PPF 3.0: image type 0, block check and undo flags, a spare
// byte, then the block where the check is on.
inline Bytes PpfHeader(int version, const std::string& description, const Bytes& image, bool blockCheck = true,
                       bool undo = false) {
  Bytes out = {'P', 'P', 'F', static_cast<std::uint8_t>('0' + version), '0', static_cast<std::uint8_t>(version - 1)};
  std::string text = description;
  text.resize(50, ' ');
  out.insert(out.end(), text.begin(), text.end());
  const auto block = [&] { out.insert(out.end(), image.begin() + BlockOffset, image.begin() + BlockOffset + BlockBytes); };
  if (version == 2) {
    PutLittle(out, image.size(), 4);
    block();
  } else if (version == 3) {
    out.push_back(0);
    out.push_back(blockCheck ? 1 : 0);
    out.push_back(undo ? 1 : 0);
    out.push_back(0);
    if (blockCheck) block();
  }
  return out;
}

// A record: the offset (4 bytes, 8 in PPF 3.0), the length, the bytes, and
// in PPF 3.0 with undo data the bytes they replace.
inline void PpfRecord(Bytes& out, int version, std::uint64_t offset, const Bytes& bytes, const Bytes& old = {}) {
  PutLittle(out, offset, version == 3 ? 8 : 4);
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), old.begin(), old.end());
}

// The FILE_ID.DIZ some patches end with: its length in 4 bytes in PPF 2.0,
// in 2 in PPF 3.0.
inline void PpfFileId(Bytes& out, int version, const std::string& text) {
  const std::string begin = "@BEGIN_FILE_ID.DIZ", end = "@END_FILE_ID.DIZ";
  out.insert(out.end(), begin.begin(), begin.end());
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), end.begin(), end.end());
  PutLittle(out, text.size(), version == 2 ? 4 : 2);
}

}  // namespace patchfiles
