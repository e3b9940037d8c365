#include "bench/Textures.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

class TRandom {
public:
  explicit TRandom(std::uint64_t seed) : State(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  std::uint32_t Next() {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return static_cast<std::uint32_t>(State >> 16);
  }
  double Unit() { return (Next() & 0xFFFFFF) / double(0x1000000); }  // [0, 1)

private:
  std::uint64_t State;
};

// Smooth shapes: random levels on a grid, bilinearly blended, at two scales.
class TValueNoise {
public:
  TValueNoise(TRandom& random, int width, int height, int cell)
      : Cell(cell), Columns(width / cell + 2), Levels(static_cast<std::size_t>(Columns) * (height / cell + 2)) {
    for (double& level : Levels) level = random.Unit();
  }
  double At(int x, int y) const {
    const int cx = x / Cell, cy = y / Cell;
    const double fx = double(x % Cell) / Cell, fy = double(y % Cell) / Cell;
    auto level = [&](int i, int j) { return Levels[static_cast<std::size_t>(j) * Columns + i]; };
    const double top = level(cx, cy) * (1 - fx) + level(cx + 1, cy) * fx;
    const double bottom = level(cx, cy + 1) * (1 - fx) + level(cx + 1, cy + 1) * fx;
    return top * (1 - fy) + bottom * fy;
  }

private:
  int Cell, Columns;
  std::vector<double> Levels;
};

// One channel of shading in [0, 1]: broad shapes, finer detail and grain.
struct TChannel {
  TValueNoise Broad, Fine;
  TChannel(TRandom& random, int width, int height) : Broad(random, width, height, 48), Fine(random, width, height, 8) {}
  double At(int x, int y, TRandom& random, double grain) const {
    const double v = 0.7 * Broad.At(x, y) + 0.3 * Fine.At(x, y) + grain * (random.Unit() - 0.5);
    return std::clamp(v, 0.0, 0.999);
  }
};

std::uint16_t Colour15(int r, int g, int b) { return static_cast<std::uint16_t>(r | g << 5 | b << 10); }

}  // namespace

timgen::TTimImage MakeTexture(const TTextureOptions& options) {
  TRandom random(options.Seed);
  const int w = options.Width, h = options.Height;
  timgen::TTimImage tim;
  tim.Flags = static_cast<std::uint32_t>(options.Mode);
  tim.PH = static_cast<std::uint16_t>(h);
  TChannel red(random, w, h), green(random, w, h), blue(random, w, h);

  if (options.Mode <= 1) {
    // A palette ramp between two random colours through a third, and the
    // picture's shading as indices into it, dithered by the grain.
    const int colours = options.Mode == 0 ? 16 : 256;
    tim.Flags |= 8;
    tim.CW = static_cast<std::uint16_t>(colours);
    tim.CH = 1;
    int ends[3][3];
    for (auto& end : ends)
      for (int& c : end) c = static_cast<int>(random.Next() % 32);
    for (int i = 0; i < colours; ++i) {
      const double t = double(i) / (colours - 1);
      const int half = t < 0.5 ? 0 : 1;
      const double u = t < 0.5 ? t * 2 : t * 2 - 1;
      int c[3];
      for (int k = 0; k < 3; ++k) c[k] = static_cast<int>(std::lround(ends[half][k] * (1 - u) + ends[half + 1][k] * u));
      tim.Clut.push_back(Colour15(c[0], c[1], c[2]));
    }
    const int perByte = options.Mode == 0 ? 2 : 1;
    tim.PW = static_cast<std::uint16_t>(w / (2 * perByte));
    tim.Pixels.assign(static_cast<std::size_t>(w / perByte) * h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int index = static_cast<int>(red.At(x, y, random, 4.0 / colours) * colours);
        std::uint8_t& byte = tim.Pixels[static_cast<std::size_t>(y) * (w / perByte) + x / perByte];
        byte |= static_cast<std::uint8_t>(perByte == 2 ? index << (x % 2 * 4) : index);
      }
    return tim;
  }
  if (options.Mode == 2) {
    tim.PW = static_cast<std::uint16_t>(w);
    tim.Pixels.resize(static_cast<std::size_t>(w) * h * 2);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint16_t c = Colour15(static_cast<int>(red.At(x, y, random, 0.06) * 32),
                                         static_cast<int>(green.At(x, y, random, 0.06) * 32),
                                         static_cast<int>(blue.At(x, y, random, 0.06) * 32));
        tim.Pixels[(static_cast<std::size_t>(y) * w + x) * 2] = static_cast<std::uint8_t>(c);
        tim.Pixels[(static_cast<std::size_t>(y) * w + x) * 2 + 1] = static_cast<std::uint8_t>(c >> 8);
      }
    return tim;
  }
  tim.PW = static_cast<std::uint16_t>(w * 3 / 2);
  tim.Pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &tim.Pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(red.At(x, y, random, 0.04) * 256);
      p[1] = static_cast<std::uint8_t>(green.At(x, y, random, 0.04) * 256);
      p[2] = static_cast<std::uint8_t>(blue.At(x, y, random, 0.04) * 256);
    }
  return tim;
}

std::vector<std::vector<std::uint8_t>> MakeTextureSet(int count) {
  // Sizes as textures come: square pages, frame-buffer strips, screens.
  static const int sizes[][2] = {{64, 64},   {128, 128}, {256, 256}, {128, 64},  {256, 128},
                                 {320, 240}, {512, 256}, {256, 512}, {640, 480}, {640, 512}};
  // Most textures are 4- and 8-bit; 15-bit next, 24-bit pictures are rare.
  static const int modes[] = {0, 1, 0, 1, 2, 0, 1, 2, 0, 3};
  std::vector<std::vector<std::uint8_t>> files;
  for (int i = 0; i < count; ++i) {
    const int mode = modes[i % 10];
    const int* size = sizes[(i / 10 + i) % 10];
    if (i % 4 == 3) {
      timgen::TCardOptions card;
      card.Mode = mode;
      card.Width = size[0];
      card.Height = size[1];
      files.push_back(timgen::EncodeTim(timgen::MakeTestCard(card)));
    } else {
      files.push_back(timgen::EncodeTim(MakeTexture({mode, size[0], size[1], static_cast<std::uint64_t>(i) + 1})));
    }
  }
  return files;
}

}  // namespace bench
