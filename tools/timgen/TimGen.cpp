#include "tools/timgen/TimGen.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include "decode/PixelRows.h"
#include "decode/TimFormat.h"
#include "rtl/Endian.h"

namespace timgen {


void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

// ---- Test cards ----

namespace {

constexpr int PaletteBars = 8;
constexpr int RampColumns = 16;

struct TChannels {
  int R, G, B;
};

// Colour bars and gradient strips, as on/off per channel.
constexpr TChannels BarHues[PaletteBars] = {
    {1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
constexpr TChannels StripHues[] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
constexpr int GradientStrips = 4;
constexpr int White = 0, Black = 7;  // palette entries of the border
constexpr std::uint16_t Bit15 = 0x8000;

std::uint16_t Word(int r, int g, int b) { return static_cast<std::uint16_t>(r | g << 5 | b << 10); }
std::uint16_t Word(TChannels hue, int level) { return Word(hue.R * level, hue.G * level, hue.B * level); }

TRgb Expand(std::uint16_t c) { return {decode::Scale5(c & 31), decode::Scale5((c >> 5) & 31), decode::Scale5((c >> 10) & 31)}; }

int PaletteSize(int mode) { return static_cast<int>(decode::PaletteColours(static_cast<unsigned>(mode))); }
bool Paletted(int mode) { return mode <= 1; }

// Entry i of the card's palette (16 entries for 4-bit, 256 for 8-bit). The
// 8-bit palette begins with the 4-bit one.
std::uint16_t PaletteEntry(int i) {
  std::uint16_t c;
  if (i < PaletteBars) {
    c = Word(BarHues[i], 31);
  } else if (i < static_cast<int>(decode::PaletteColours(0))) {
    c = Word(StripHues[0], ((i - 8) * 31 + 3) / 7);  // eight greys, 0 to 31
  } else if (i < 240) {
    c = Word(StripHues[(i - 16) / 32], (i - 16) % 32);
  } else {
    int level = (i - 240) * 2 + 1;
    c = Word(31 - level, level, level / 2);
  }
  return (i >= 8 && i % 2 == 1) ? static_cast<std::uint16_t>(c | Bit15) : c;
}

// Entry i of the whole CLUT block: past the palette, a decoy that shows
// (inverted colours) if a decoder ever picks the wrong row.
std::uint16_t ClutEntry(int i, int paletteSize) {
  if (i < paletteSize) return PaletteEntry(i);
  return static_cast<std::uint16_t>(PaletteEntry(i % paletteSize) ^ 0x7FFF);
}

// Where a pixel lies on the card: the border, or a band with the pixel's
// place inside it.
struct TSpot {
  enum { Edge, Bars, Gradient, Bottom } Area;
  bool Odd;  // edge: the second border colour
  int X, W;  // column in the inner area, the inner area's width
  int Y, H;  // row in the band, the band's height
};

TSpot Locate(const TCardOptions& o, int x, int y) {
  TSpot s{};
  if (x == 0 || y == 0 || x == o.Width - 1 || y == o.Height - 1) {
    s.Area = TSpot::Edge;
    s.Odd = (x + y) % 2 == 1;
    return s;
  }
  int innerH = o.Height - 2;
  int band = (y - 1) * 3 / innerH;
  auto bandStart = [innerH](int b) { return (b * innerH + 2) / 3; };
  s.Area = band == 0 ? TSpot::Bars : band == 1 ? TSpot::Gradient : TSpot::Bottom;
  s.X = x - 1;
  s.W = o.Width - 2;
  s.Y = y - 1 - bandStart(band);
  s.H = bandStart(band + 1) - bandStart(band);
  return s;
}

int CardIndex(const TCardOptions& o, int x, int y) {
  TSpot s = Locate(o, x, y);
  switch (s.Area) {
    case TSpot::Edge: return s.Odd ? Black : White;
    case TSpot::Bars: return s.X * PaletteBars / s.W;
    case TSpot::Gradient:
      if (o.Mode == 0) return 8 + s.X * 8 / s.W;
      return 16 + 32 * (s.Y * GradientStrips / s.H) + s.X * 32 / s.W;
    default: {
      int rows = PaletteSize(o.Mode) / RampColumns;
      return (s.Y * rows / s.H) * RampColumns + s.X * RampColumns / s.W;
    }
  }
}

std::uint16_t CardWord(const TCardOptions& o, int x, int y) {
  TSpot s = Locate(o, x, y);
  switch (s.Area) {
    case TSpot::Edge: return s.Odd ? Bit15 : Word(31, 31, 31);  // 0x8000 is black
    case TSpot::Bars: return Word(BarHues[s.X * PaletteBars / s.W], 31);
    case TSpot::Gradient: return Word(StripHues[s.Y * GradientStrips / s.H], s.X * 32 / s.W);
    default: {
      int red = s.X * 32 / s.W;
      std::uint16_t c = Word(red, 31 - red, s.Y * 32 / s.H);
      return s.X % 2 == 1 ? static_cast<std::uint16_t>(c | Bit15) : c;
    }
  }
}

TRgb CardBytes(const TCardOptions& o, int x, int y) {
  TSpot s = Locate(o, x, y);
  auto full = [](TChannels hue, std::uint8_t v) {
    return TRgb{static_cast<std::uint8_t>(hue.R * v), static_cast<std::uint8_t>(hue.G * v),
                static_cast<std::uint8_t>(hue.B * v)};
  };
  switch (s.Area) {
    case TSpot::Edge: return s.Odd ? TRgb{0, 0, 0} : TRgb{255, 255, 255};
    case TSpot::Bars: return full(BarHues[s.X * PaletteBars / s.W], 255);
    case TSpot::Gradient: return full(StripHues[s.Y * GradientStrips / s.H], decode::Scale5(s.X * 32 / s.W));
    default: {
      auto red = static_cast<std::uint8_t>(s.X * 256 / s.W);
      return {red, static_cast<std::uint8_t>(255 - red), static_cast<std::uint8_t>(s.Y * 256 / s.H)};
    }
  }
}

// The pixel block's width in 16-bit units. A 24-bit row of W pixels takes
// ceil(3W / 2) units, and (PW x 2) / 3 truncated gives W back.
long PixelBlockWidth(int mode, long width) {
  return static_cast<long>(decode::UnitsForPixels(static_cast<unsigned>(mode), static_cast<std::uint64_t>(width)));
}

int ClutColoursOf(const TCardOptions& o) {
  if (o.ClutColours != 0) return o.ClutColours;
  return Paletted(o.Mode) ? PaletteSize(o.Mode) : 0;
}

void CheckCard(const TCardOptions& o) {
  auto fail = [](const std::string& why) { throw std::invalid_argument(why); };
  if (o.Mode < 0 || o.Mode > 3) fail("mode must be 0 (4-bit), 1 (8-bit), 2 (15-bit) or 3 (24-bit)");
  if (o.Width < 1 || o.Height < 1 || o.Height > 0xFFFF) fail("width and height must be 1 or more, height at most 65535");
  if (o.Mode == 0 && o.Width % 4 != 0) fail("a 4-bit card's width must be a multiple of 4");
  if (o.Mode == 1 && o.Width % 2 != 0) fail("an 8-bit card's width must be a multiple of 2");
  if (PixelBlockWidth(o.Mode, o.Width) > 0xFFFF) fail("width too large for a pixel block (65535 units)");
  if (static_cast<std::size_t>(PixelBlockWidth(o.Mode, o.Width)) * 2 > MaxCardPixelBytes / static_cast<std::size_t>(o.Height))
    fail("card too large (pixel block over 16 MiB)");
  int colours = ClutColoursOf(o);
  if (colours < 0 || colours > 0xFFFF || o.ClutRows < 1 || o.ClutRows > 0xFFFF)
    fail("CLUT colours must be 0 to 65535 and rows 1 to 65535");
  if (colours != 0 && static_cast<long>(colours) * o.ClutRows > 0x10000) fail("CLUT larger than 65536 colours");
  if (Paletted(o.Mode) && static_cast<long>(colours) * o.ClutRows < PaletteSize(o.Mode))
    fail("the CLUT must hold at least " + std::to_string(PaletteSize(o.Mode)) + " colours for this mode");
}

}  // namespace

TTimImage MakeTestCard(const TCardOptions& o) {
  CheckCard(o);
  TTimImage image;
  int colours = ClutColoursOf(o);
  image.Flags = static_cast<std::uint32_t>(o.Mode) | (colours != 0 ? decode::TimClutFlag : 0u);
  if (colours != 0) {
    image.CX = o.CX;
    image.CY = o.CY;
    image.CW = static_cast<std::uint16_t>(colours);
    image.CH = static_cast<std::uint16_t>(o.ClutRows);
    int paletteSize = PaletteSize(Paletted(o.Mode) ? o.Mode : 1);
    for (int i = 0; i < colours * o.ClutRows; ++i) image.Clut.push_back(ClutEntry(i, paletteSize));
  }
  image.PX = o.PX;
  image.PY = o.PY;
  image.PW = static_cast<std::uint16_t>(PixelBlockWidth(o.Mode, o.Width));
  image.PH = static_cast<std::uint16_t>(o.Height);

  const std::size_t stride = std::size_t{image.PW} * 2;
  image.Pixels.assign(stride * image.PH, 0);
  for (int y = 0; y < o.Height; ++y) {
    std::uint8_t* row = image.Pixels.data() + stride * static_cast<std::size_t>(y);
    for (int x = 0; x < o.Width; ++x) {
      switch (o.Mode) {
        case 0: row[x / 2] |= static_cast<std::uint8_t>(CardIndex(o, x, y) << (x % 2 * 4)); break;
        case 1: row[x] = static_cast<std::uint8_t>(CardIndex(o, x, y)); break;
        case 2: rtl::StoreWord(row + 2 * x, CardWord(o, x, y)); break;
        default: {
          TRgb c = CardBytes(o, x, y);
          row[3 * x] = c.R;
          row[3 * x + 1] = c.G;
          row[3 * x + 2] = c.B;
          break;
        }
      }
    }
  }
  return image;
}

TRgb CardPixel(const TCardOptions& o, int x, int y) {
  switch (o.Mode) {
    case 0:
    case 1: return Expand(PaletteEntry(CardIndex(o, x, y)));
    case 2: return Expand(CardWord(o, x, y));
    default: return CardBytes(o, x, y);
  }
}

const std::vector<TSample>& Samples() {
  static const std::vector<TSample> samples = {
      {"card4.tim", {0, 64, 48, 16, 4}},      // four palettes; the first is shown
      {"card8.tim", {1, 96, 64, 256, 1}},
      {"card15.tim", {2, 96, 64, 0, 1}},
      {"card24.tim", {3, 101, 75, 0, 1}},     // odd width: rows end in a pad byte
  };
  return samples;
}

void WriteSamples(const std::string& folder) {
  for (const TSample& s : Samples()) WriteBytes(folder + "/" + s.FileName, EncodeTim(MakeTestCard(s.Options)));
}

}  // namespace timgen
