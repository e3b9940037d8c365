// PNG files built chunk by chunk, for tests of what a PNG reader must
// survive: sizes no picture has, chunks past any limit, files cut short.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pngfiles {

inline void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One chunk with its length and CRC.
inline void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBigEndian(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

inline std::vector<std::uint8_t> Compressed(const std::vector<std::uint8_t>& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

struct THeader {
  std::uint32_t Width = 1, Height = 1;
  std::uint8_t BitDepth = 8, ColourType = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
};

inline std::vector<std::uint8_t> Signature() { return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; }

inline std::vector<std::uint8_t> HeaderData(const THeader& h) {
  std::vector<std::uint8_t> data;
  PutBigEndian(data, h.Width);
  PutBigEndian(data, h.Height);
  data.insert(data.end(), {h.BitDepth, h.ColourType, 0, 0, 0});
  return data;
}

// A whole PNG: the header, `before` chunks (type, data), the rows (each
// with its filter byte already) compressed into one IDAT, and IEND.
inline std::vector<std::uint8_t> MakePng(const THeader& header, const std::vector<std::uint8_t>& rows,
                                         const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& before = {}) {
  std::vector<std::uint8_t> png = Signature();
  PutChunk(png, "IHDR", HeaderData(header));
  for (const auto& [type, data] : before) PutChunk(png, type.c_str(), data);
  PutChunk(png, "IDAT", Compressed(rows));
  PutChunk(png, "IEND", {});
  return png;
}

}  // namespace pngfiles
