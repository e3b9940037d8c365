// Facts of the TIM format and the console's frame buffer that every reader
// of the project shares.
#pragma once

#include <cstddef>
#include <cstdint>

namespace decode {

constexpr std::uint32_t TimIdentifier = 0x10;
constexpr std::uint32_t TimClutFlag = 8;
constexpr std::uint32_t TimModeBits = 7;     // of the flag word: the pixel mode
constexpr std::size_t TimFileHeaderSize = 8;  // the identifier and the flag word
constexpr std::size_t TimBlockHeaderSize = 12;

// The pixel mode a flag word gives.
constexpr unsigned ModeOfFlags(std::uint32_t flags) { return flags & TimModeBits; }

// Colours a 4-bit (mode 0) or 8-bit (mode 1) index reaches: a palette row.
constexpr unsigned PaletteColours(unsigned mode) { return mode == 0 ? 16u : 256u; }

// The console takes a CLUT at a frame-buffer column that is a multiple of
// this.
constexpr unsigned ClutXAlignment = 16;

// The console's video memory: 1024 x 512 16-bit units.
constexpr unsigned FrameBufferWidth = 1024;
constexpr unsigned FrameBufferHeight = 512;

// Largest picture, in pixels, that any reader of the project decodes. The
// whole frame buffer in 4-bit mode is 4,096 x 512 pixels, and a 2 MB frame
// buffer would hold 4,096 x 1,024; twice that again leaves room for every
// real file, while a hostile header claiming 262,140 x 65,535 pixels is
// refused before anything is allocated. At 4 bytes a pixel one full-size
// copy is 32 MiB, so the viewer's few copies stay far below 256 MB.
constexpr std::size_t MaxPicturePixels = std::size_t{4096} * 2048;

// Pixels in a row of a pixel block `pw` 16-bit units wide: four 4-bit or
// two 8-bit indices a unit, one 15-bit colour, or two 24-bit colours in
// three units. Modes 4 to 7 are read as 16-bit units.
constexpr unsigned WidthInPixels(unsigned mode, std::uint16_t pw) {
  switch (mode) {
    case 0: return pw * 4u;
    case 1: return pw * 2u;
    case 3: return pw * 2u / 3u;
    default: return pw;
  }
}

// 16-bit units a row of `pixels` pixels takes in mode `mode`, the last one
// partly filled where they do not fill it: the inverse of WidthInPixels.
constexpr std::uint64_t UnitsForPixels(unsigned mode, std::uint64_t pixels) {
  switch (mode) {
    case 0: return (pixels + 3) / 4;
    case 1: return (pixels + 1) / 2;
    case 3: return (pixels * 3 + 1) / 2;
    default: return pixels;
  }
}

// The pixel mode of a depth users name in bits: 4, 8, 15 (or 16), 24.
constexpr unsigned ModeOfBits(unsigned bits) { return bits == 4 ? 0 : bits == 8 ? 1 : bits == 24 ? 3 : 2; }

// Bytes of a CLUT or pixel block `w` x `h` units: its header and data.
constexpr std::uint64_t TimBlockBytes(std::uint16_t w, std::uint16_t h) {
  return TimBlockHeaderSize + std::uint64_t{w} * h * 2;
}

// Largest TIM file any reader of the project takes whole: the identifier
// and flags, the largest CLUT block the readers accept (MaxPicturePixels
// colours) and the largest pixel block that decodes to at most
// MaxPicturePixels pixels. That is a 24-bit picture, 3 bytes a pixel and up
// to 2 bytes a row that no pixel shows (at most 65,535 rows). About 40 MiB;
// past it a file cannot be a picture we show, so inputs are read this far.
constexpr std::size_t MaxClutColours = MaxPicturePixels;
constexpr std::size_t MaxTimFileBytes = TimFileHeaderSize + TimBlockHeaderSize + MaxClutColours * 2 + TimBlockHeaderSize +
                                        MaxPicturePixels * 3 + std::size_t{65535} * 2;

}  // namespace decode
