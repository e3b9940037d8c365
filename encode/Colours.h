// The console's colours as the importer writes them: 5 bits a channel,
// shown through decode::Scale5, bit 15 the semi-transparency bit, and
// 0x0000 the colour the console leaves transparent.
#pragma once

#include <cstdint>

#include "decode/PixelRows.h"
#include "decode/TimPicture.h"

namespace encode {

constexpr std::uint16_t TransparentColour = 0x0000;
constexpr std::uint16_t StpBit = 0x8000;
constexpr std::uint16_t OpaqueBlack = 0x8000;  // black the console draws

// The 5-bit level an 8-bit channel is nearest to, as Scale5 shows the 32
// levels; every shown level comes back as itself.
std::uint8_t Round5(std::uint8_t channel);

// How a pixel's alpha reads under a rule, the reverse of convert's:
// under none everything is opaque; under black alpha below 128 is
// transparent; under stp below 64 is transparent and up to 191 is the
// half transparency of bit 15.
enum class TAlphaKind : std::uint8_t { Transparent, Opaque, Half };
TAlphaKind AlphaKindOf(std::uint8_t alpha, decode::TAlphaRule rule);

// R | G << 8 | B << 16 | A << 24, as decode::ConvertToRgba gives a pixel.
inline std::uint8_t Red(std::uint32_t rgba) { return static_cast<std::uint8_t>(rgba); }
inline std::uint8_t Green(std::uint32_t rgba) { return static_cast<std::uint8_t>(rgba >> 8); }
inline std::uint8_t Blue(std::uint32_t rgba) { return static_cast<std::uint8_t>(rgba >> 16); }
inline std::uint8_t Alpha(std::uint32_t rgba) { return static_cast<std::uint8_t>(rgba >> 24); }

// The 15 colour bits nearest to a pixel's red, green and blue.
std::uint16_t RoundedColour(std::uint32_t rgba);

// The value a new pixel or palette entry of colour `rgba` takes: transparent
// 0x0000; half transparent its colour with bit 15; opaque its colour, where
// black is 0x8000 so the console does not leave it out. `keepStp`: the bit
// 15 of the value it replaces, kept where the rule cannot show it (none and
// black), so an edit does not undo the game's semi-transparency.
std::uint16_t ValueOfColour(std::uint32_t rgba, decode::TAlphaRule rule, std::uint16_t keepStp = 0);

// Whether a pixel shows what `shown` (a decode::ConvertColour) does: the same
// colour, where transparent pixels are alike whatever colour they carry
// and, under none, alpha is not looked at.
bool SameShown(std::uint32_t pixel, std::uint32_t shown, decode::TAlphaRule rule);

// Whether `value` shows a pixel exactly: the same 8-bit colour and the same
// kind of alpha.
bool ShowsExactly(std::uint16_t value, std::uint32_t pixel, decode::TAlphaRule rule);

}  // namespace encode
