#include "encode/TimWriter.h"

#include "decode/TimFormat.h"
#include "rtl/Endian.h"

namespace encode {

namespace {

using rtl::PutLong;
using rtl::PutWord;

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
  PutLong(out, decode::TimIdentifier);
  PutLong(out, image.Flags);
  if (image.Flags & decode::TimClutFlag) {
    auto length = image.ClutLength >= 0 ? image.ClutLength : static_cast<std::int64_t>(decode::TimBlockHeaderSize + 2 * image.Clut.size());
    PutBlockHeader(out, static_cast<std::uint32_t>(length), image.CX, image.CY, image.CW, image.CH);
    for (std::uint16_t c : image.Clut) PutWord(out, c);
  }
  auto length = image.PixelLength >= 0 ? image.PixelLength : static_cast<std::int64_t>(decode::TimBlockHeaderSize + image.Pixels.size());
  PutBlockHeader(out, static_cast<std::uint32_t>(length), image.PX, image.PY, image.PW, image.PH);
  out.insert(out.end(), image.Pixels.begin(), image.Pixels.end());
  return out;
}

}  // namespace encode
