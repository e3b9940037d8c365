#include "encode/Quantise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "rtl/ToolFiles.h"

namespace encode {

namespace {

constexpr unsigned KeyCount = 1u << 16;  // bit 15: the stp class under the stp rule
constexpr unsigned NoIndex = 0xFFFF;

unsigned ClassOf(unsigned key) { return key >> 15; }

// A key's value: its colour bits and, under stp, bit 15; black without
// bit 15 is written as 0x8000, since 0x0000 is transparent.
std::uint16_t ValueOfKey(unsigned key) { return key == 0 ? OpaqueBlack : static_cast<std::uint16_t>(key); }

// What the pixels of one key hold: their count and the sums of their 8-bit
// channels, so means and errors are those of the picture, not of the levels.
struct TBin {
  std::uint32_t Count = 0;
  std::uint64_t Red = 0, Green = 0, Blue = 0;
  double Squares = 0;
};

struct TColour {
  double R = 0, G = 0, B = 0;
};

TColour LevelsOf(unsigned key) {
  const std::uint8_t* level = decode::Levels5.Of;
  return {double(level[key & 31]), double(level[(key >> 5) & 31]), double(level[(key >> 10) & 31])};
}

double Distance(const TColour& a, const TColour& b) {
  const double r = a.R - b.R, g = a.G - b.G, b2 = a.B - b.B;
  return r * r + g * g + b2 * b2;
}

// The level nearest to a mean, per channel: for a sum of squared errors
// that is the best level for all the colours that have that mean.
unsigned SnapKey(const TColour& mean, unsigned cls) {
  auto snap = [](double v) { return Round5(static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l))); };
  return cls << 15 | snap(mean.R) | snap(mean.G) << 5 | snap(mean.B) << 10;
}

// --- Boxes of levels split by variance ---------------------------------

constexpr int Side = 33;  // levels 1 to 32, 0 the empty border of the sums
int Cell(int r, int g, int b) { return (r * Side + g) * Side + b; }

// Cumulative moments of one class over the level cube.
struct TMoments {
  std::vector<double> W, R, G, B, Q;
  TMoments() : W(Side * Side * Side), R(W.size()), G(W.size()), B(W.size()), Q(W.size()) {}
};

struct TBox {
  int Lower[3], Upper[3];  // lower exclusive, upper inclusive: red, green, blue
  unsigned Class = 0;
};

struct TSums {
  double W = 0, R = 0, G = 0, B = 0, Q = 0;
};

TSums Volume(const TMoments& m, const TBox& box) {
  TSums s;
  const int r0 = box.Lower[0], r1 = box.Upper[0], g0 = box.Lower[1], g1 = box.Upper[1], b0 = box.Lower[2],
            b1 = box.Upper[2];
  auto take = [&](const std::vector<double>& v) {
    return v[Cell(r1, g1, b1)] - v[Cell(r1, g1, b0)] - v[Cell(r1, g0, b1)] + v[Cell(r1, g0, b0)] -
           v[Cell(r0, g1, b1)] + v[Cell(r0, g1, b0)] + v[Cell(r0, g0, b1)] - v[Cell(r0, g0, b0)];
  };
  s.W = take(m.W);
  s.R = take(m.R);
  s.G = take(m.G);
  s.B = take(m.B);
  s.Q = take(m.Q);
  return s;
}

double Spread(const TSums& s) { return s.W > 0 ? (s.R * s.R + s.G * s.G + s.B * s.B) / s.W : 0; }

double Variance(const TMoments& m, const TBox& box) {
  const TSums s = Volume(m, box);
  return s.W > 0 ? s.Q - Spread(s) : 0;
}

// Splits `box` where the two halves' variance falls most; false when it
// cannot be split.
bool CutBox(const TMoments& m, TBox& box, TBox& other) {
  const TSums whole = Volume(m, box);
  double best = 0;
  int bestAxis = -1, bestCut = 0;
  for (int axis = 0; axis < 3; ++axis) {
    for (int cut = box.Lower[axis] + 1; cut < box.Upper[axis]; ++cut) {
      TBox half = box;
      half.Upper[axis] = cut;
      const TSums a = Volume(m, half);
      if (a.W <= 0 || a.W >= whole.W) continue;
      const TSums b{whole.W - a.W, whole.R - a.R, whole.G - a.G, whole.B - a.B, 0};
      const double gain = Spread(a) + Spread(b);
      if (gain > best) best = gain, bestAxis = axis, bestCut = cut;
    }
  }
  if (bestAxis < 0) return false;
  other = box;
  box.Upper[bestAxis] = bestCut;
  other.Lower[bestAxis] = bestCut;
  return true;
}

// Up to `count` boxes over the bins of every class; each box's mean,
// snapped to levels, is a first palette entry.
std::vector<unsigned> SplitBoxes(const std::vector<TBin>& bins, unsigned count) {
  std::vector<TMoments> moments(2);
  bool present[2] = {false, false};
  for (unsigned key = 0; key < KeyCount; ++key) {
    const TBin& bin = bins[key];
    if (!bin.Count) continue;
    TMoments& m = moments[ClassOf(key)];
    present[ClassOf(key)] = true;
    const int c = Cell((key & 31) + 1, ((key >> 5) & 31) + 1, ((key >> 10) & 31) + 1);
    m.W[c] += bin.Count;
    m.R[c] += double(bin.Red);
    m.G[c] += double(bin.Green);
    m.B[c] += double(bin.Blue);
    m.Q[c] += bin.Squares;
  }
  for (TMoments& m : moments)
    for (std::vector<double>* v : {&m.W, &m.R, &m.G, &m.B, &m.Q})
      for (int r = 1; r < Side; ++r)
        for (int g = 1; g < Side; ++g)
          for (int b = 1; b < Side; ++b)
            (*v)[Cell(r, g, b)] += (*v)[Cell(r - 1, g, b)] + (*v)[Cell(r, g - 1, b)] + (*v)[Cell(r, g, b - 1)] -
                                   (*v)[Cell(r - 1, g - 1, b)] - (*v)[Cell(r - 1, g, b - 1)] -
                                   (*v)[Cell(r, g - 1, b - 1)] + (*v)[Cell(r - 1, g - 1, b - 1)];

  std::vector<TBox> boxes;
  std::vector<double> variance;
  for (unsigned cls = 0; cls < 2; ++cls)
    if (present[cls] && boxes.size() < count) {
      boxes.push_back({{0, 0, 0}, {32, 32, 32}, cls});
      variance.push_back(Variance(moments[cls], boxes.back()));
    }
  while (boxes.size() < count) {
    const auto most = std::max_element(variance.begin(), variance.end());
    if (*most <= 0) break;
    const std::size_t i = static_cast<std::size_t>(most - variance.begin());
    TBox other;
    const TMoments& m = moments[boxes[i].Class];
    if (!CutBox(m, boxes[i], other)) {
      variance[i] = 0;
      continue;
    }
    boxes.push_back(other);
    variance[i] = Variance(m, boxes[i]);
    variance.push_back(Variance(m, other));
  }

  std::vector<unsigned> keys;
  for (const TBox& box : boxes) {
    const TSums s = Volume(moments[box.Class], box);
    keys.push_back(SnapKey({s.R / s.W, s.G / s.W, s.B / s.W}, box.Class));
  }
  return keys;
}

// --- Nearest entries -----------------------------------------------------

// The palette's entries of each class, sorted by red, so a search can stop
// once red alone is farther than the best found.
class TNearest {
public:
  explicit TNearest(const std::vector<unsigned>& keys) {
    for (unsigned i = 0; i < keys.size(); ++i) Sorted[ClassOf(keys[i])].push_back({LevelsOf(keys[i]), i});
    for (auto& list : Sorted)
      std::sort(list.begin(), list.end(), [](const TEntry& a, const TEntry& b) { return a.Colour.R < b.Colour.R; });
  }

  unsigned Find(const TColour& c, unsigned cls) const {
    const std::vector<TEntry>& list = Sorted[cls].empty() ? Sorted[cls ^ 1] : Sorted[cls];
    const auto start = std::lower_bound(list.begin(), list.end(), c.R,
                                        [](const TEntry& e, double r) { return e.Colour.R < r; });
    double best = std::numeric_limits<double>::max();
    unsigned found = 0;
    for (auto up = start; up != list.end(); ++up) {
      const double dr = up->Colour.R - c.R;
      if (dr * dr >= best) break;
      const double d = Distance(up->Colour, c);
      if (d < best || (d == best && up->Index < found)) best = d, found = up->Index;
    }
    for (auto down = start; down != list.begin();) {
      --down;
      const double dr = down->Colour.R - c.R;
      if (dr * dr > best) break;
      const double d = Distance(down->Colour, c);
      if (d < best || (d == best && down->Index < found)) best = d, found = down->Index;
    }
    return found;
  }

private:
  struct TEntry {
    TColour Colour;
    unsigned Index;
  };
  std::array<std::vector<TEntry>, 2> Sorted;
};

TColour MeanOf(const TBin& bin) {
  const double n = bin.Count;
  return {double(bin.Red) / n, double(bin.Green) / n, double(bin.Blue) / n};
}

// Moves each entry to the levels nearest the mean of the colours that take
// it, and gives an entry no colour takes to the colour worst served, until
// nothing moves. Each step lowers the error or leaves it.
void Refine(const std::vector<TBin>& bins, std::vector<unsigned>& keys, unsigned count) {
  std::vector<unsigned> used;
  for (unsigned key = 0; key < KeyCount; ++key)
    if (bins[key].Count) used.push_back(key);
  std::vector<TColour> means(used.size());
  for (std::size_t i = 0; i < used.size(); ++i) means[i] = MeanOf(bins[used[i]]);
  while (keys.size() < count && keys.size() < used.size()) keys.push_back(keys.front());

  std::vector<unsigned> owner(used.size(), NoIndex);
  for (int round = 0; round < 24; ++round) {
    const TNearest nearest(keys);
    bool moved = false;
    std::vector<TBin> sums(keys.size());
    for (std::size_t i = 0; i < used.size(); ++i) {
      const unsigned e = nearest.Find(means[i], ClassOf(used[i]));
      if (e != owner[i]) owner[i] = e, moved = true;
      const TBin& bin = bins[used[i]];
      TBin& s = sums[e];
      s.Count += bin.Count;
      s.Red += bin.Red;
      s.Green += bin.Green;
      s.Blue += bin.Blue;
    }
    if (!moved) break;
    // Entries no colour took go to the colours that cost the most.
    std::vector<std::pair<double, std::size_t>> worst;
    for (unsigned e = 0; e < keys.size(); ++e) {
      if (sums[e].Count) {
        keys[e] = SnapKey(MeanOf(sums[e]), ClassOf(keys[e]));
        continue;
      }
      if (worst.empty()) {
        for (std::size_t i = 0; i < used.size(); ++i)
          worst.push_back({bins[used[i]].Count * Distance(means[i], LevelsOf(keys[owner[i]])), i});
        std::sort(worst.begin(), worst.end(), std::greater<>());
      }
      for (auto& [cost, i] : worst)
        if (cost > 0) {
          keys[e] = SnapKey(means[i], ClassOf(used[i]));
          cost = 0;
          break;
        }
    }
  }
}

}  // namespace

TQuantised Quantise(const decode::TRgbaImage& picture, const std::vector<TAlphaKind>& kinds,
                    const TQuantiseOptions& options) {
  const std::size_t pixels = std::size_t{picture.Width} * picture.Height;
  const bool stp = options.Alpha == decode::TAlphaRule::Stp;
  std::vector<TBin> bins(KeyCount);
  std::vector<unsigned> order;  // keys as the picture first shows them
  bool transparent = options.ReserveTransparent;
  std::vector<std::uint16_t> keyOfPixel(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    if (kinds[i] == TAlphaKind::Transparent) {
      transparent = true;
      continue;
    }
    const std::uint8_t* p = &picture.Pixels[4 * i];
    unsigned key = Round5(p[0]) | Round5(p[1]) << 5 | Round5(p[2]) << 10;
    // Black stays 0x8000 under stp too: a colour of bit 15, as 0x0000 is transparent.
    if (stp && (kinds[i] == TAlphaKind::Half || key == 0)) key |= StpBit;
    keyOfPixel[i] = static_cast<std::uint16_t>(key);
    TBin& bin = bins[key];
    if (bin.Count++ == 0) order.push_back(key);
    bin.Red += p[0];
    bin.Green += p[1];
    bin.Blue += p[2];
    bin.Squares += double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2];
  }

  TQuantised result;
  result.Distinct = order.size() + (transparent ? 1 : 0);
  const unsigned reserved = transparent ? 1 : 0;
  if (options.Colours <= reserved && !order.empty())
    throw rtl::EToolError("no palette entry is left for colours: entry 0 is the transparent colour");
  const unsigned count = options.Colours - reserved;

  std::vector<unsigned> keys;
  result.Exact = order.size() <= count;
  if (result.Exact) keys = order;
  else {
    keys = SplitBoxes(bins, count);
    Refine(bins, keys, count);
  }

  result.Palette.assign(options.Colours, TransparentColour);
  for (unsigned e = 0; e < keys.size(); ++e) result.Palette[reserved + e] = ValueOfKey(keys[e]);
  result.Indices.assign(pixels, 0);
  if (keys.empty()) return result;

  const TNearest nearest(keys);
  if (!options.Dither || result.Exact) {
    std::vector<std::uint16_t> entryOfKey(KeyCount, NoIndex);
    for (std::size_t i = 0; i < pixels; ++i) {
      if (kinds[i] == TAlphaKind::Transparent) continue;
      const unsigned key = keyOfPixel[i];
      std::uint16_t& entry = entryOfKey[key];
      if (entry == NoIndex) {
        // Exact: each key is an entry. Else the entry nearest to the
        // colours of the key, as refining measured them.
        entry = static_cast<std::uint16_t>(result.Exact ? std::find(keys.begin(), keys.end(), key) - keys.begin()
                                                        : nearest.Find(MeanOf(bins[key]), ClassOf(key)));
      }
      result.Indices[i] = static_cast<std::uint8_t>(reserved + entry);
    }
    return result;
  }

  // Floyd-Steinberg: each pixel's error spread to the pixels not yet
  // taken, 7/16 to the right and 3, 5 and 1/16 on the row below; not across
  // transparent pixels, which show no colour.
  const unsigned width = picture.Width;
  std::vector<TColour> here(width + 2), below(width + 2);
  for (unsigned y = 0; y < picture.Height; ++y) {
    std::fill(below.begin(), below.end(), TColour{});
    for (unsigned x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      if (kinds[i] == TAlphaKind::Transparent) continue;
      const std::uint8_t* p = &picture.Pixels[4 * i];
      const TColour& carried = here[x + 1];
      const TColour want{std::clamp(p[0] + carried.R, 0.0, 255.0), std::clamp(p[1] + carried.G, 0.0, 255.0),
                         std::clamp(p[2] + carried.B, 0.0, 255.0)};
      const unsigned e = nearest.Find(want, ClassOf(keyOfPixel[i]));
      result.Indices[i] = static_cast<std::uint8_t>(reserved + e);
      const TColour got = LevelsOf(keys[e]);
      const TColour error{want.R - got.R, want.G - got.G, want.B - got.B};
      auto spread = [&](TColour& to, double share) {
        to.R += error.R * share;
        to.G += error.G * share;
        to.B += error.B * share;
      };
      spread(here[x + 2], 7.0 / 16);
      spread(below[x], 3.0 / 16);
      spread(below[x + 1], 5.0 / 16);
      spread(below[x + 2], 1.0 / 16);
    }
    std::swap(here, below);
  }
  return result;
}

}  // namespace encode
