#include "encode/Colours.h"

#include <cstdlib>

namespace encode {

namespace {

struct TRoundTable {
  std::uint8_t Of[256];
};

constexpr TRoundTable MakeRoundTable() {
  TRoundTable table{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned best = 0;
    for (unsigned v = 1; v < 32; ++v) {
      const int d = static_cast<int>(decode::Scale5(v)) - static_cast<int>(c);
      const int b = static_cast<int>(decode::Scale5(best)) - static_cast<int>(c);
      if ((d < 0 ? -d : d) < (b < 0 ? -b : b)) best = v;
    }
    table.Of[c] = static_cast<std::uint8_t>(best);
  }
  return table;
}

constexpr TRoundTable RoundTable = MakeRoundTable();

}  // namespace

std::uint8_t Round5(std::uint8_t channel) { return RoundTable.Of[channel]; }

TAlphaKind AlphaKindOf(std::uint8_t alpha, decode::TAlphaRule rule) {
  switch (rule) {
    case decode::TAlphaRule::None: return TAlphaKind::Opaque;
    case decode::TAlphaRule::Black: return alpha < 128 ? TAlphaKind::Transparent : TAlphaKind::Opaque;
    case decode::TAlphaRule::Stp: break;
  }
  if (alpha < 64) return TAlphaKind::Transparent;
  return alpha < 192 ? TAlphaKind::Half : TAlphaKind::Opaque;
}

std::uint16_t RoundedColour(std::uint32_t rgba) {
  return static_cast<std::uint16_t>(Round5(Red(rgba)) | Round5(Green(rgba)) << 5 | Round5(Blue(rgba)) << 10);
}

std::uint16_t ValueOfColour(std::uint32_t rgba, decode::TAlphaRule rule, std::uint16_t keepStp) {
  const TAlphaKind kind = AlphaKindOf(Alpha(rgba), rule);
  if (kind == TAlphaKind::Transparent) return TransparentColour;
  const std::uint16_t colour = RoundedColour(rgba);
  if (kind == TAlphaKind::Half) return colour | StpBit;
  if (colour == 0) return OpaqueBlack;
  return rule == decode::TAlphaRule::Stp ? colour : static_cast<std::uint16_t>(colour | (keepStp & StpBit));
}

bool SameShown(std::uint32_t pixel, std::uint32_t shown, decode::TAlphaRule rule) {
  if (rule == decode::TAlphaRule::None) return (pixel & 0xFFFFFFu) == (shown & 0xFFFFFFu);
  if (Alpha(pixel) == 0 && Alpha(shown) == 0) return true;
  return pixel == shown;
}

bool ShowsExactly(std::uint16_t value, std::uint32_t pixel, decode::TAlphaRule rule) {
  const std::uint32_t shown = decode::ConvertColour(value, rule);
  const TAlphaKind kind = AlphaKindOf(Alpha(pixel), rule);
  if (kind != AlphaKindOf(Alpha(shown), rule)) return false;
  return kind == TAlphaKind::Transparent || (pixel & 0xFFFFFFu) == (shown & 0xFFFFFFu);
}

}  // namespace encode
