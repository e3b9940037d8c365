// Colour expansion and row converters that every reader of the project
// shares; each reader keeps its own rules for what the rows hold.
#pragma once

#include <cstdint>

namespace decode {

// Expands a 5-bit channel value to 8 bits.
constexpr std::uint8_t Scale5(unsigned v) { return static_cast<std::uint8_t>((v * 822 + 50) / 100); }

// Scale5 of each of the 32 values: three lookups in it make a colour
// without the 128 KB of ColourTable, for readers that convert a picture
// once.
struct TLevels5 {
  std::uint8_t Of[32];
};
constexpr TLevels5 MakeLevels5() {
  TLevels5 levels{};
  for (unsigned v = 0; v < 32; ++v) levels.Of[v] = Scale5(v);
  return levels;
}
inline constexpr TLevels5 Levels5 = MakeLevels5();

// A 16-bit colour as the bytes blue, green, red, 0 in a little-endian long
// (bit 15 ignored).
std::uint32_t ColourBgr(std::uint16_t c);

// ColourBgr of every 15-bit colour, converted once, so a pixel costs one
// lookup.
const std::uint32_t* ColourTable();

// The instruction sets the row converters may use, each with those before
// it. They use the best the processor has unless limited: the tests limit
// them in turn so that every path is checked on one machine.
enum class TRowInstructions { Plain, Sse2, Ssse3, Avx2 };
TRowInstructions RowInstructions();  // what the converters use now
// Limits the converters to `limit` (and to what the processor has);
// returns the limit set before.
TRowInstructions LimitRowInstructions(TRowInstructions limit);

// One row of `width` pixels. Row4Bit: 4-bit indices (low nibble first) to
// one byte each. Row15Bit: 16-bit colours to blue, green, red. Row24Bit:
// red, green, blue to blue, green, red.
void Row4Bit(const std::uint8_t* src, std::uint8_t* out, int width);
void Row15Bit(const std::uint8_t* src, std::uint8_t* out, int width);
void Row24Bit(const std::uint8_t* src, std::uint8_t* out, int width);

}  // namespace decode
