#include "decode/TimFile.h"

#include <algorithm>
#include <cstring>

#include "rtl/Endian.h"
#include "rtl/FileIO.h"

namespace decode {

TImageState ImageState{};

namespace {

constexpr std::size_t ClutBytes = sizeof(TImageState::Clut);

using rtl::LoadLong;
using rtl::LoadWord;

// Fills `buffer` from the file; bytes past the end of a short file read as 0
// rather than as whatever an earlier read left there.
void ReadHeader(rtl::TFile& file, std::uint8_t* buffer, std::size_t count) {
  std::memset(buffer, 0, count);
  file.BlockRead(buffer, count);
}

// The data size a block header announces; a length below the header's own
// size carries no data.
std::uint32_t DataLength(const std::uint8_t* header) {
  std::uint32_t length = LoadLong(header);
  return length < TimBlockHeaderSize ? 0 : length - TimBlockHeaderSize;
}

}  // namespace

int PictureWidth(int pixelMode, std::uint16_t pw) { return static_cast<int>(WidthInPixels(static_cast<unsigned>(pixelMode), pw)); }

TReadResult ReadTimFile(const std::string& path, TImageState& state) {
  std::uint8_t header[TimBlockHeaderSize] = {};

  rtl::TFile probe;
  probe.OpenRead(path);
  std::size_t got = probe.BlockRead(header, sizeof header);
  probe.Close();
  if (got < 2 || LoadWord(header) != TimIdentifier) return TReadResult::NotTim;

  rtl::TFile file;
  file.OpenRead(path);

  ReadHeader(file, header, 8);
  std::uint32_t flags = LoadWord(header + 4);
  state.PixelMode = static_cast<int>(flags & 3);

  if (flags & TimClutFlag) {
    ReadHeader(file, header, TimBlockHeaderSize);
    state.CX = LoadWord(header + 4);
    state.CY = LoadWord(header + 6);
    state.CW = LoadWord(header + 8);
    state.CH = LoadWord(header + 10);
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

  ReadHeader(file, header, TimBlockHeaderSize);
  state.PX = LoadWord(header + 4);
  state.PY = LoadWord(header + 6);
  state.PW = LoadWord(header + 8);
  state.PH = LoadWord(header + 10);
  state.PicHeight = state.PH;
  state.PicWidth = PictureWidth(state.PixelMode, state.PW);
  std::uint32_t length = DataLength(header);
  file.BlockRead(state.PixelStore, std::min<std::size_t>(length, PixelStoreSize));

  file.Close();
  return TReadResult::Loaded;
}

}  // namespace decode
