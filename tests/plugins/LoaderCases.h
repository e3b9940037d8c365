// Pictures and hostile files every image loader is tested with, whatever
// its host toolkit: each test program loads them its own way and compares
// RGBA bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtl/Endian.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TimFixtures.h"
#include "tools/timgen/TimGen.h"

namespace loadercases {

struct TRgba {
  std::uint8_t R, G, B, A;
  bool operator==(const TRgba& o) const { return R == o.R && G == o.G && B == o.B && A == o.A; }
};

inline std::ostream& operator<<(std::ostream& os, const TRgba& c) {
  return os << "(" << int(c.R) << ", " << int(c.G) << ", " << int(c.B) << ", " << int(c.A) << ")";
}

// A 15-bit colour as a loader shows it: colour 0x0000 transparent, every
// other one opaque, the STP bit ignored.
inline TRgba Shown(std::uint16_t c) {
  return {static_cast<std::uint8_t>(fixtures::Scale5(c & 31)), static_cast<std::uint8_t>(fixtures::Scale5((c >> 5) & 31)),
          static_cast<std::uint8_t>(fixtures::Scale5((c >> 10) & 31)), static_cast<std::uint8_t>(c == 0 ? 0 : 255)};
}

struct TPictureCase : testutil::TNamedCase {
  timgen::TTimImage Tim;
  int Width, Height;
  std::vector<TRgba> Expected;  // rows top to bottom
  std::size_t TrailingBytes = 0;  // written after the TIM
};

inline std::vector<std::uint8_t> Words(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 2);
  std::size_t i = 0;
  for (std::uint16_t w : words) rtl::StoreWord(&bytes[2 * i++], w);
  return bytes;
}

inline timgen::TTimImage Paletted(int mode, std::vector<std::uint16_t> clut, std::uint16_t pw, std::uint16_t ph,
                                  std::vector<std::uint8_t> pixels) {
  timgen::TTimImage tim;
  tim.Flags = static_cast<std::uint32_t>(mode) | 8u;
  tim.CW = static_cast<std::uint16_t>(clut.size());
  tim.CH = 1;
  tim.Clut = std::move(clut);
  tim.PW = pw;
  tim.PH = ph;
  tim.Pixels = std::move(pixels);
  return tim;
}

inline timgen::TTimImage Direct(int mode, std::uint16_t pw, std::uint16_t ph, std::vector<std::uint8_t> pixels) {
  timgen::TTimImage tim;
  tim.Flags = static_cast<std::uint32_t>(mode);
  tim.PW = pw;
  tim.PH = ph;
  tim.Pixels = std::move(pixels);
  return tim;
}

// Small pictures in every mode whose pixels are written out by hand:
// the black that is transparent (0x0000) beside the black that is not
// (0x8000), the STP bit on a colour, palette indices past the palette.
inline std::vector<TPictureCase> PictureCases() {
  constexpr std::uint16_t Red = 0x001F, Green = 0x03E0, Blue = 0x7C00, White = 0x7FFF;
  std::vector<TPictureCase> cases;

  // 4-bit: two pixels a byte, the low nibble on the left.
  cases.push_back({{"four_bit"},
                   Paletted(0, {0x0000, 0x8000, Red, White, Green, Blue, 0x8421, 0x0421, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 2,
                            {0x10, 0x32, 0x54, 0x76}),
                   4, 2,
                   {Shown(0), Shown(0x8000), Shown(Red), Shown(White), Shown(Green), Shown(Blue), Shown(0x8421),
                    Shown(0x0421)}});
  // 8-bit through a palette of 4: indices past it read colour 0.
  cases.push_back({{"eight_bit_short_palette"},
                   Paletted(1, {White, 0x8000, 0x0000, Blue | 0x8000}, 2, 1, {3, 0, 200, 1}),
                   4, 1,
                   {Shown(Blue | 0x8000), Shown(White), Shown(0), Shown(0x8000)}});
  {
    std::vector<std::uint16_t> clut(256, 0x8000);
    clut[255] = Green;
    clut[128] = 0x0000;
    cases.push_back({{"eight_bit_full_palette"}, Paletted(1, clut, 1, 2, {255, 128, 0, 255}), 2, 2,
                     {Shown(Green), Shown(0), Shown(0x8000), Shown(Green)}});
  }
  cases.push_back({{"fifteen_bit"},
                   Direct(2, 3, 1, Words({0x0000, 0x8000, 0xFC1F})),
                   3, 1,
                   {Shown(0), Shown(0x8000), Shown(0xFC1F)}});
  // 24-bit: three bytes a pixel, R G B, and always opaque, black included.
  cases.push_back({{"twenty_four_bit"},
                   Direct(3, 3, 2, {0, 0, 0, 10, 200, 30, 255, 254, 253, 1, 2, 3}),
                   2, 2,
                   {{0, 0, 0, 255}, {10, 200, 30, 255}, {255, 254, 253, 255}, {1, 2, 3, 255}}});
  // The file ends halfway through the pixels: the rest is colour 0.
  {
    timgen::TTimImage tim = Direct(2, 2, 2, Words({White, Red}));
    tim.PixelLength = 12 + 8;
    cases.push_back({{"fifteen_bit_truncated"}, tim, 2, 2, {Shown(White), Shown(Red), Shown(0), Shown(0)}});
  }
  // Bytes after the picture are no part of it.
    cases.push_back({{"trailing_bytes"}, Direct(2, 1, 1, Words({Blue})), 1, 1, {Shown(Blue)}, 5000});
  return cases;
}

inline std::vector<std::uint8_t> Encode(const TPictureCase& c) {
  std::vector<std::uint8_t> bytes = timgen::EncodeTim(c.Tim);
  bytes.insert(bytes.end(), c.TrailingBytes, 0xAB);
  return bytes;
}

// The card's pixel as a loader shows it. The cards' blacks are written
// both ways, so alpha is not checked where the card is black.
inline bool CardMatches(const timgen::TCardOptions& card, int x, int y, const TRgba& got) {
  timgen::TRgb want = timgen::CardPixel(card, x, y);
  if (got.R != want.R || got.G != want.G || got.B != want.B) return false;
  return (want.R | want.G | want.B) == 0 || got.A == 255;
}

inline const timgen::TCardOptions& Card(const std::string& sampleName) {
  for (const timgen::TSample& sample : timgen::Samples())
    if (sampleName == sample.FileName) return sample.Options;
  throw std::invalid_argument("no sample " + sampleName);
}

// Files a loader must refuse with an error, without crashing or allocating
// what the header claims: each for its own reason.
struct THostileCase : testutil::TNamedCase {
  std::vector<std::uint8_t> Bytes;
  const char* Message;  // the error a host is given
  bool TooLarge;        // refused for its size rather than as damaged
  int Width, Height;    // the size its headers tell without the pixels; -1 when they tell none
};

constexpr const char* NoPictureMessage = "The TIM file ends before its picture's header";
constexpr const char* EmptyMessage = "The TIM picture is empty (its width or height is 0)";
constexpr const char* TooLargeMessage =
    "The TIM picture or its palette is too large (more than 8,388,608 pixels or colours)";

inline std::vector<std::uint8_t> Header(std::uint32_t flags) {
  std::vector<std::uint8_t> bytes(8);
  rtl::StoreLong(bytes.data(), 0x10);
  rtl::StoreLong(bytes.data() + 4, flags);
  return bytes;
}

inline std::vector<std::uint8_t> WithBlock(std::vector<std::uint8_t> bytes, std::uint32_t length, std::uint16_t w,
                                           std::uint16_t h) {
  std::size_t at = bytes.size();
  bytes.resize(at + 12);
  rtl::StoreLong(&bytes[at], length);
  rtl::StoreWord(&bytes[at + 8], w);
  rtl::StoreWord(&bytes[at + 10], h);
  return bytes;
}

inline std::vector<THostileCase> HostileCases() {
  std::vector<std::uint8_t> huge = WithBlock(Header(2), 12, 65535, 65535);
  huge.resize(huge.size() + 64, 0x55);
  return {
      {{"huge_picture"}, huge, TooLargeMessage, true, -1, -1},
      {{"header_only"}, Header(2), NoPictureMessage, false, -1, -1},
      {{"pixel_header_cut"}, {0x10, 0, 0, 0, 2, 0, 0, 0, 12, 0, 0, 0, 0, 0}, NoPictureMessage, false, -1, -1},
      {{"zero_height"}, WithBlock(Header(2), 12, 4, 0), EmptyMessage, false, 4, 0},
      // One 16-bit unit is two thirds of a 24-bit pixel.
      {{"zero_width_24_bit"}, WithBlock(Header(3), 14, 1, 1), EmptyMessage, false, 0, 1},
      // A CLUT claiming 65535 x 65535 colours in a file of a few bytes: the
      // pixel block it would be followed by lies past the end.
      {{"clut_past_end"}, WithBlock(Header(9), 0xFFFFFFFF, 65535, 65535), NoPictureMessage, false, -1, -1},
      // The same CLUT with a pixel block after its header, where its length
      // says: now it is its colours that are too many.
      {{"clut_too_large"},
       WithBlock(WithBlock(Header(9), 12, 65535, 65535), 12 + 4 * 2 * 2, 4, 2),
       TooLargeMessage,
       true,
       -1,
       -1},
  };
}

// Every input that ever broke a reader of ours (fuzz/regressions).
inline std::vector<std::string> RegressionFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(MORVIK_REGRESSIONS))
    if (entry.path().extension() == ".tim") files.push_back(entry.path().string());
  return files;
}

// The file type as our MIME definition gives it, before the system's types;
// no user's own definitions.
inline void UseOwnMimeDatabase() {
  setenv("XDG_DATA_DIRS", MORVIK_MIME_DATA ":/usr/local/share:/usr/share", 1);
  setenv("XDG_DATA_HOME", MORVIK_MIME_DATA "/no-user-data", 1);
}

}  // namespace loadercases
