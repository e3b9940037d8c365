#include "tools/timgen/TimGen.h"

#include <fstream>
#include <stdexcept>

namespace timgen {

namespace {

void PutWord(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutLong(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutWord(out, static_cast<std::uint16_t>(v));
  PutWord(out, static_cast<std::uint16_t>(v >> 16));
}
void PutBlockHeader(std::vector<std::uint8_t>& out, std::uint32_t length, std::uint16_t x, std::uint16_t y,
                    std::uint16_t w, std::uint16_t h) {
  PutLong(out, length);
  PutWord(out, x);
  PutWord(out, y);
  PutWord(out, w);
  PutWord(out, h);
}

}  // namespace

std::vector<std::uint8_t> EncodeTim(const TTimImage& image) {
  std::vector<std::uint8_t> out;
  PutLong(out, 0x10);
  PutLong(out, image.Flags);
  if (image.Flags & 8) {
    auto length = image.ClutLength >= 0 ? image.ClutLength : static_cast<std::int64_t>(12 + 2 * image.Clut.size());
    PutBlockHeader(out, static_cast<std::uint32_t>(length), image.CX, image.CY, image.CW, image.CH);
    for (std::uint16_t c : image.Clut) PutWord(out, c);
  }
  auto length = image.PixelLength >= 0 ? image.PixelLength : static_cast<std::int64_t>(12 + image.Pixels.size());
  PutBlockHeader(out, static_cast<std::uint32_t>(length), image.PX, image.PY, image.PW, image.PH);
  out.insert(out.end(), image.Pixels.begin(), image.Pixels.end());
  return out;
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace timgen
