#include "decode/TimFile.h"

#include <algorithm>
#include <cstring>

#include "rtl/FileIO.h"

namespace decode {

TImageState ImageState{};

namespace {

constexpr std::uint16_t TimIdentifier = 16;
constexpr std::uint32_t ClutFlag = 8;
constexpr std::size_t BlockHeaderSize = 12;
constexpr std::size_t ClutBytes = sizeof(TImageState::Clut);

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Long(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Fills `buffer` from the file; bytes past the end of a short file read as 0
// rather than as whatever an earlier read left there.
void ReadHeader(rtl::TFile& file, std::uint8_t* buffer, std::size_t count) {
  std::memset(buffer, 0, count);
  file.BlockRead(buffer, count);
}

// The data size a block header announces; a length below the header's own
// size carries no data.
std::uint32_t DataLength(const std::uint8_t* header) {
  std::uint32_t length = Long(header);
  return length < BlockHeaderSize ? 0 : length - BlockHeaderSize;
}

}  // namespace

int PictureWidth(int pixelMode, std::uint16_t pw) {
  switch (pixelMode) {
    case 0: return pw * 4;
    case 1: return pw * 2;
    case 2: return pw;
    default: return pw * 2 / 3;
  }
}

TReadResult ReadTimFile(const std::string& path, TImageState& state) {
  std::uint8_t header[BlockHeaderSize] = {};

  rtl::TFile probe;
  probe.OpenRead(path);
  std::size_t got = probe.BlockRead(header, sizeof header);
  probe.Close();
  if (got < 2 || Word(header) != TimIdentifier) return TReadResult::NotTim;

  rtl::TFile file;
  file.OpenRead(path);

  ReadHeader(file, header, 8);
  std::uint32_t flags = Word(header + 4);
  state.PixelMode = static_cast<int>(flags & 3);

  if (flags & ClutFlag) {
    ReadHeader(file, header, BlockHeaderSize);
    state.CX = Word(header + 4);
    state.CY = Word(header + 6);
    state.CW = Word(header + 8);
    state.CH = Word(header + 10);
    std::uint32_t length = DataLength(header);
    std::uint8_t colours[ClutBytes];
    std::size_t wanted = std::min<std::size_t>(length, ClutBytes);
    std::size_t delivered = file.BlockRead(colours, wanted);
    // Entries the block does not carry keep their colours; a lone last byte
    // replaces only its half of the entry, as a plain read into the table would.
    for (std::size_t i = 0; i < delivered; ++i) {
      std::uint16_t& entry = state.Clut[i / 2];
      entry = (i % 2 == 0) ? static_cast<std::uint16_t>((entry & 0xFF00) | colours[i])
                           : static_cast<std::uint16_t>((entry & 0x00FF) | (colours[i] << 8));
    }
    if (length > wanted) file.Skip(length - wanted);
  }

  ReadHeader(file, header, BlockHeaderSize);
  state.PX = Word(header + 4);
  state.PY = Word(header + 6);
  state.PW = Word(header + 8);
  state.PH = Word(header + 10);
  state.PicHeight = state.PH;
  state.PicWidth = PictureWidth(state.PixelMode, state.PW);
  std::uint32_t length = DataLength(header);
  file.BlockRead(state.PixelStore, std::min<std::size_t>(length, PixelStoreSize));

  file.Close();
  return TReadResult::Loaded;
}

}  // namespace decode
