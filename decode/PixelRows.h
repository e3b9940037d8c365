// Colour expansion and row converters that every reader of the project
// shares; each reader keeps its own rules for what the rows hold.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Scale5 of the 5-bit field at bits 10-14, 5-9 and 0-4 of a 16-bit lane is
// one multiply-high: the field kept in place (red moved to the top), plus an
// offset, times a factor, high half. The constants give exactly Scale5 for
// all 32 values.
constexpr short BlueField = 0x7C00, BlueOffset = 67, BlueFactor = 526;
constexpr short GreenField = 0x03E0, GreenOffset = 2, GreenFactor = 16834;
constexpr short RedOffset = 133, RedFactor = 263;  // red shifted up by 11 bits

#if defined(__SSE2__)
// Red, green and blue of eight 16-bit colours, each channel through
// Scale5, one 8-bit value in each 16-bit lane.
inline void ScaledChannels(__m128i c, __m128i& r, __m128i& g, __m128i& b) {
  b = _mm_mulhi_epu16(_mm_add_epi16(_mm_and_si128(c, _mm_set1_epi16(BlueField)), _mm_set1_epi16(BlueOffset)),
                      _mm_set1_epi16(BlueFactor));
  g = _mm_mulhi_epu16(_mm_add_epi16(_mm_and_si128(c, _mm_set1_epi16(GreenField)), _mm_set1_epi16(GreenOffset)),
                      _mm_set1_epi16(GreenFactor));
  r = _mm_mulhi_epu16(_mm_add_epi16(_mm_slli_epi16(c, 11), _mm_set1_epi16(RedOffset)), _mm_set1_epi16(RedFactor));
}
#endif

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
