// Facts of the TIM format and the console's frame buffer that every reader
// of the project shares.
#pragma once

#include <cstddef>
#include <cstdint>

namespace decode {

constexpr std::uint32_t TimIdentifier = 0x10;
constexpr std::uint32_t TimClutFlag = 8;
constexpr std::size_t TimBlockHeaderSize = 12;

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

}  // namespace decode
