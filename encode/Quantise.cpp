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
// Two entries moved at once, at most this often, after Lloyd's steps
// settle: each try settles the palette again, which costs the more the
// more entries there are; past 16 the tries gain less, too.
int RefineTries(unsigned count) { return count <= 16 ? 64 : 8; }
// Lloyd's steps over the pixels, at most, after those over the keys.
constexpr int PixelRounds = 4;

unsigned ClassOf(unsigned key) { return key >> 15; }

// A key's value: its colour bits and, under stp, bit 15; black without
// bit 15 is written as 0x8000, since 0x0000 is transparent.
std::uint16_t ValueOfKey(unsigned key) { return key == 0 ? OpaqueBlack : static_cast<std::uint16_t>(key); }

// What the pixels of one key hold: their count and the sums of their 8-bit
// channels, so means and errors are those of the picture, not of the levels.
struct TBin {
  std::uint32_t Count = 0;
  std::uint32_t Red = 0, Green = 0, Blue = 0;  // at most MaxPicturePixels x 255
  double Squares = 0;

  void Add(const TBin& other) {
    Count += other.Count;
    Red += other.Red;
    Green += other.Green;
    Blue += other.Blue;
    Squares += other.Squares;
  }
  // All its pixels of one colour: the bin's mean is each pixel's colour.
  bool Uniform() const {
    const double r = Red, g = Green, b = Blue;
    return Squares * Count == r * r + g * g + b * b;
  }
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

TColour MeanOf(const TBin& bin) {
  const double n = bin.Count;
  return {double(bin.Red) / n, double(bin.Green) / n, double(bin.Blue) / n};
}

// --- Boxes of colours split by variance -------------------------------

// The picture's keys, in an order that boxes of them are ranges of: each
// box is split where the squared error of its two halves' means falls the
// most, the box that gains most first, as Wu splits the level cube, but on
// the colours themselves, which takes less memory than the cube's sums.
class TBoxSplitter {
public:
  TBoxSplitter(const std::vector<TBin>& bins) : Bins(bins) {
    for (unsigned key = 0; key < bins.size(); ++key)
      if (bins[key].Count) {
        const TColour mean = MeanOf(bins[key]);
        Keys.push_back({key, {float(mean.R), float(mean.G), float(mean.B)}});
      }
  }

  std::vector<unsigned> Split(unsigned count) {
    // One box a class to start with: colours of two classes never share an entry.
    const auto firstStp =
        std::partition_point(Keys.begin(), Keys.end(), [](const TItem& item) { return ClassOf(item.Key) == 0; });
    const std::size_t middle = static_cast<std::size_t>(firstStp - Keys.begin());
    if (middle > 0) Boxes.push_back(Judge(0, middle));
    if (middle < Keys.size() && Boxes.size() < count) Boxes.push_back(Judge(middle, Keys.size()));
    while (Boxes.size() < count) {
      auto best = std::max_element(Boxes.begin(), Boxes.end(), [](const TBox& a, const TBox& b) { return a.Gain < b.Gain; });
      if (best->Gain <= 0) break;
      const TBox box = *best;
      SortBy(box.Begin, box.End, box.Axis);
      *best = Judge(box.Begin, box.Cut);
      Boxes.push_back(Judge(box.Cut, box.End));
    }
    std::vector<unsigned> keys;
    for (const TBox& box : Boxes) {
      TBin all;
      for (std::size_t i = box.Begin; i < box.End; ++i) all.Add(Bins[Keys[i].Key]);
      keys.push_back(SnapKey(MeanOf(all), ClassOf(Keys[box.Begin].Key)));
    }
    return keys;
  }

private:
  struct TBox {
    std::size_t Begin = 0, End = 0, Cut = 0;
    int Axis = 0;
    double Gain = 0;  // fall of the squared error when cut at Cut along Axis
  };

  struct TItem {
    unsigned Key;
    float Mean[3];
  };

  void SortBy(std::size_t begin, std::size_t end, int axis) {
    std::sort(Keys.begin() + static_cast<std::ptrdiff_t>(begin), Keys.begin() + static_cast<std::ptrdiff_t>(end),
              [axis](const TItem& a, const TItem& b) { return a.Mean[axis] < b.Mean[axis]; });
  }

  // The best cut of Keys[begin, end): for each channel the colours in its
  // order, and the split of that order with the largest gain.
  TBox Judge(std::size_t begin, std::size_t end) {
    TBox box;
    box.Begin = begin, box.End = end;
    if (end - begin < 2) return box;
    TBin all;
    for (std::size_t i = begin; i < end; ++i) all.Add(Bins[Keys[i].Key]);
    auto spread = [](double w, double r, double g, double b) { return w > 0 ? (r * r + g * g + b * b) / w : 0; };
    const double whole = spread(all.Count, all.Red, all.Green, all.Blue);
    for (int axis = 0; axis < 3; ++axis) {
      SortBy(begin, end, axis);
      double w = 0, r = 0, g = 0, b = 0;
      for (std::size_t i = begin; i + 1 < end; ++i) {
        const TBin& bin = Bins[Keys[i].Key];
        w += bin.Count, r += bin.Red, g += bin.Green, b += bin.Blue;
        const double gain = spread(w, r, g, b) + spread(all.Count - w, all.Red - r, all.Green - g, all.Blue - b) - whole;
        if (gain > box.Gain) box.Gain = gain, box.Axis = axis, box.Cut = i + 1;
      }
    }
    return box;
  }

  const std::vector<TBin>& Bins;
  std::vector<TItem> Keys;
  std::vector<TBox> Boxes;
};

// --- Nearest entries -----------------------------------------------------

// The palette's entries of each class, sorted by red, so a search can stop
// once red alone is farther than the best found.
class TNearest {
public:
  explicit TNearest(const std::vector<unsigned>& keys) {
    for (unsigned i = 0; i < keys.size(); ++i) {
      Colours.push_back(LevelsOf(keys[i]));
      Classes.push_back(ClassOf(keys[i]));
      Sorted[ClassOf(keys[i])].push_back({Colours.back(), i});
    }
    for (auto& list : Sorted)
      std::sort(list.begin(), list.end(), [](const TEntry& a, const TEntry& b) { return a.Colour.R < b.Colour.R; });
  }

  // The nearest entry of class `cls` (of the other where it has none), but
  // `skip`. `guess`, an entry likely near, makes the search shorter.
  unsigned Find(const TColour& c, unsigned cls, unsigned guess = NoIndex, unsigned skip = NoIndex) const {
    const std::vector<TEntry>& list = Sorted[cls].empty() ? Sorted[cls ^ 1] : Sorted[cls];
    double best = std::numeric_limits<double>::max();
    unsigned found = NoIndex;
    if (guess != NoIndex && guess != skip && Classes[guess] == cls) best = Distance(Colours[guess], c), found = guess;
    auto consider = [&](const TEntry& e) {
      if (e.Index == skip) return;
      const double d = Distance(e.Colour, c);
      if (d < best || (d == best && e.Index < found)) best = d, found = e.Index;
    };
    const auto start = std::lower_bound(list.begin(), list.end(), c.R,
                                        [](const TEntry& e, double r) { return e.Colour.R < r; });
    for (auto up = start; up != list.end(); ++up) {
      const double dr = up->Colour.R - c.R;
      if (dr * dr > best) break;
      consider(*up);
    }
    for (auto down = start; down != list.begin();) {
      --down;
      const double dr = down->Colour.R - c.R;
      if (dr * dr > best) break;
      consider(*down);
    }
    return found == NoIndex ? 0 : found;
  }

  const TColour& ColourOf(unsigned entry) const { return Colours[entry]; }

private:
  struct TEntry {
    TColour Colour;
    unsigned Index;
  };
  std::array<std::vector<TEntry>, 2> Sorted;
  std::vector<TColour> Colours;
  std::vector<unsigned> Classes;
};

// The colours of the picture, a key each: count, mean, class.
struct TColours {
  std::vector<unsigned> Keys;
  std::vector<TColour> Means;
  std::vector<double> Weights;
};

// Lloyd's steps: each colour to its nearest entry, each entry to the
// levels nearest the mean of its colours, an entry no colour takes to the
// colour worst served, until nothing moves. Returns the squared error
// between the colours' means and their entries; each step lowers it or
// leaves it.
double Settle(const std::vector<TBin>& bins, const TColours& colours, std::vector<unsigned>& keys,
              std::vector<unsigned>& owner, int rounds) {
  double error = 0;
  // After the first round only the entries that moved can take a colour
  // from the entry it has, unless that one moved itself.
  std::vector<unsigned> moved;
  std::vector<bool> hasMoved(keys.size(), true);
  for (int round = 0; round < rounds; ++round) {
    const TNearest nearest(keys);
    bool changed = false;
    error = 0;
    std::vector<TBin> sums(keys.size());
    for (std::size_t i = 0; i < colours.Keys.size(); ++i) {
      const TColour& mean = colours.Means[i];
      const unsigned cls = ClassOf(colours.Keys[i]);
      unsigned e = owner[i];
      if (round == 0 || e == NoIndex || hasMoved[e]) e = nearest.Find(mean, cls, e);
      else {
        double best = Distance(mean, nearest.ColourOf(e));
        for (unsigned m : moved) {
          if (ClassOf(keys[m]) != cls) continue;
          const double d = Distance(mean, nearest.ColourOf(m));
          if (d < best || (d == best && m < e)) best = d, e = m;
        }
      }
      if (e != owner[i]) owner[i] = e, changed = true;
      error += colours.Weights[i] * Distance(mean, nearest.ColourOf(e));
      sums[e].Add(bins[colours.Keys[i]]);
    }
    if (!changed) break;
    const std::vector<unsigned> before = keys;
    std::vector<std::pair<double, std::size_t>> worst;
    for (unsigned e = 0; e < keys.size(); ++e) {
      if (sums[e].Count) {
        keys[e] = SnapKey(MeanOf(sums[e]), ClassOf(keys[e]));
        continue;
      }
      if (worst.empty()) {
        for (std::size_t i = 0; i < colours.Keys.size(); ++i)
          worst.push_back({colours.Weights[i] * Distance(colours.Means[i], LevelsOf(keys[owner[i]])), i});
        std::sort(worst.begin(), worst.end(), std::greater<>());
      }
      for (auto& [cost, i] : worst)
        if (cost > 0) {
          keys[e] = SnapKey(colours.Means[i], ClassOf(colours.Keys[i]));
          cost = 0;
          break;
        }
    }
    moved.clear();
    for (unsigned e = 0; e < keys.size(); ++e) {
      hasMoved[e] = keys[e] != before[e];
      if (hasMoved[e]) moved.push_back(e);
    }
    if (moved.empty()) break;
  }
  return error;
}

// Lloyd's steps stop where no single entry can move for the better; a
// better palette may still need two entries to move at once. So the entry
// whose colours would lose least by going to their next nearest entries is
// moved into the cluster that costs the most, split in two along its
// widest channel, and the palette settles again; kept where it is better.
void Refine(const std::vector<TBin>& bins, std::vector<unsigned>& keys, unsigned count, int tries) {
  TColours colours;
  for (unsigned key = 0; key < bins.size(); ++key)
    if (bins[key].Count) {
      colours.Keys.push_back(key);
      colours.Means.push_back(MeanOf(bins[key]));
      colours.Weights.push_back(bins[key].Count);
    }
  while (keys.size() < count && keys.size() < colours.Keys.size()) keys.push_back(keys.front());
  std::vector<unsigned> owner(colours.Keys.size(), NoIndex);
  double error = Settle(bins, colours, keys, owner, 32);

  std::vector<bool> failed(keys.size(), false);  // clusters whose split did not pay, since the last that did
  for (int attempt = 0; attempt < tries && keys.size() > 1; ++attempt) {
    std::vector<double> loss(keys.size(), 0), cost(keys.size(), 0);
    const TNearest nearest(keys);
    for (std::size_t i = 0; i < colours.Keys.size(); ++i) {
      const unsigned e = owner[i];
      const double here = Distance(colours.Means[i], nearest.ColourOf(e));
      const unsigned second = nearest.Find(colours.Means[i], ClassOf(colours.Keys[i]), NoIndex, e);
      loss[e] += colours.Weights[i] * (Distance(colours.Means[i], nearest.ColourOf(second)) - here);
      cost[e] += colours.Weights[i] * here;
    }
    const unsigned drop = static_cast<unsigned>(std::min_element(loss.begin(), loss.end()) - loss.begin());
    cost[drop] = 0;
    for (unsigned e = 0; e < keys.size(); ++e)
      if (failed[e]) cost[e] = 0;
    const unsigned split = static_cast<unsigned>(std::max_element(cost.begin(), cost.end()) - cost.begin());
    if (cost[split] <= 0) break;  // every cluster tried

    // The split cluster's widest channel, cut at its mean.
    TBin all;
    double spread[3] = {0, 0, 0};
    for (std::size_t i = 0; i < colours.Keys.size(); ++i)
      if (owner[i] == split) all.Add(bins[colours.Keys[i]]);
    const TColour mean = MeanOf(all);
    for (std::size_t i = 0; i < colours.Keys.size(); ++i)
      if (owner[i] == split) {
        const TColour& c = colours.Means[i];
        spread[0] += colours.Weights[i] * (c.R - mean.R) * (c.R - mean.R);
        spread[1] += colours.Weights[i] * (c.G - mean.G) * (c.G - mean.G);
        spread[2] += colours.Weights[i] * (c.B - mean.B) * (c.B - mean.B);
      }
    const int axis = static_cast<int>(std::max_element(spread, spread + 3) - spread);
    auto along = [axis](const TColour& c) { return axis == 0 ? c.R : axis == 1 ? c.G : c.B; };
    TBin low, high;
    for (std::size_t i = 0; i < colours.Keys.size(); ++i)
      if (owner[i] == split) (along(colours.Means[i]) < along(mean) ? low : high).Add(bins[colours.Keys[i]]);
    if (!low.Count || !high.Count) {
      failed[split] = true;
      continue;
    }

    std::vector<unsigned> tried = keys, tryOwner = owner;
    tried[split] = SnapKey(MeanOf(low), ClassOf(keys[split]));
    tried[drop] = SnapKey(MeanOf(high), ClassOf(keys[split]));
    const double better = Settle(bins, colours, tried, tryOwner, 32);
    if (better >= error) {
      failed[split] = true;
      continue;
    }
    std::fill(failed.begin(), failed.end(), false);
    keys = std::move(tried);
    owner = std::move(tryOwner);
    error = better;
  }
}

// A key a rounded colour, and under stp a second class for bit 15; black
// goes there too under stp, as 0x8000, since 0x0000 is transparent.
unsigned KeyOf(const TQuantiseImage& image, bool stp, std::size_t i) {
  const std::uint8_t* p = &image.Rgba.Pixels[4 * i];
  unsigned key = Round5(p[0]) | Round5(p[1]) << 5 | Round5(p[2]) << 10;
  if (stp && (image.Kinds[i] == TAlphaKind::Half || key == 0)) key |= StpBit;
  return key;
}

std::size_t PixelsOf(const TQuantiseImage& image) { return std::size_t{image.Rgba.Width} * image.Rgba.Height; }

TColour ColourAt(const TQuantiseImage& image, std::size_t i) {
  const std::uint8_t* p = &image.Rgba.Pixels[4 * i];
  return {double(p[0]), double(p[1]), double(p[2])};
}

// The squared error summed over R, G and B and the pixels, as a mean over
// the channels of the pixels that show a colour.
double MeanOver(double error, std::size_t shown) { return shown ? error / (3.0 * double(shown)) : 0.0; }

// Each pixel onto its nearest entry of `keys`. A key whose pixels are all
// one colour is looked up once; the pixels of others (a 24-bit picture's)
// each find their own. Returns the squared error over the picture.
double RemapNearest(const TQuantiseImage& image, bool stp, const std::vector<TBin>& bins,
                    const std::vector<unsigned>& keys, bool exact, unsigned reserved, std::vector<std::uint8_t>& indices) {
  const TNearest nearest(keys);
  std::vector<std::uint16_t> entryOfKey(bins.size(), NoIndex);
  double error = 0;
  for (std::size_t i = 0; i < PixelsOf(image); ++i) {
    if (image.Kinds[i] == TAlphaKind::Transparent) continue;
    const unsigned key = KeyOf(image, stp, i);
    const TColour colour = ColourAt(image, i);
    std::uint16_t& entry = entryOfKey[key];
    unsigned e = entry;
    if (entry == NoIndex) {
      if (exact) e = entry = static_cast<std::uint16_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
      else if (bins[key].Uniform()) e = entry = static_cast<std::uint16_t>(nearest.Find(colour, ClassOf(key)));
      else e = nearest.Find(colour, ClassOf(key));
    }
    indices[i] = static_cast<std::uint8_t>(reserved + e);
    error += Distance(colour, LevelsOf(keys[e]));
  }
  return error;
}

// Lloyd's steps once more over the pixels themselves, which the keys' means
// stood for: each entry to the levels nearest its pixels' mean, kept while
// the error falls. `indices` and `error` are the remap onto `keys`.
void SettleOnPixels(const TQuantiseImage& image, bool stp, const std::vector<TBin>& bins, unsigned reserved,
                    std::vector<unsigned>& keys, std::vector<std::uint8_t>& indices, double& error) {
  std::vector<std::uint8_t> tried(indices.size(), 0);
  for (int round = 0; round < PixelRounds; ++round) {
    std::vector<TBin> sums(keys.size());
    for (std::size_t i = 0; i < PixelsOf(image); ++i) {
      if (image.Kinds[i] == TAlphaKind::Transparent) continue;
      const std::uint8_t* p = &image.Rgba.Pixels[4 * i];
      TBin& s = sums[indices[i] - reserved];
      ++s.Count, s.Red += p[0], s.Green += p[1], s.Blue += p[2];
    }
    std::vector<unsigned> moved = keys;
    for (unsigned e = 0; e < keys.size(); ++e)
      if (sums[e].Count) moved[e] = SnapKey(MeanOf(sums[e]), ClassOf(keys[e]));
    if (moved == keys) break;
    const double better = RemapNearest(image, stp, bins, moved, false, reserved, tried);
    if (better >= error) break;
    error = better;
    keys = std::move(moved);
    std::swap(tried, indices);
  }
}

}  // namespace

TQuantisedPalette MakePalette(const TQuantiseSettings& settings, const TQuantiseImage& image) {
  const std::size_t pixels = PixelsOf(image);
  const bool stp = settings.Alpha == decode::TAlphaRule::Stp;
  // Memory freshly taken costs page faults, on some machines most of the
  // time of a small picture: no more than the colours need.
  std::vector<TBin> bins(stp ? KeyCount : KeyCount / 2);
  std::vector<unsigned> order;  // keys as the picture first shows them
  bool transparent = settings.ReserveTransparent;
  std::size_t shown = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    if (image.Kinds[i] == TAlphaKind::Transparent) {
      transparent = true;
      continue;
    }
    ++shown;
    const std::uint8_t* p = &image.Rgba.Pixels[4 * i];
    const unsigned key = KeyOf(image, stp, i);
    TBin& bin = bins[key];
    if (bin.Count++ == 0) order.push_back(key);
    bin.Red += p[0];
    bin.Green += p[1];
    bin.Blue += p[2];
    bin.Squares += double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2];
  }

  TQuantisedPalette result;
  result.Stp = stp;
  result.Distinct = order.size() + (transparent ? 1 : 0);
  result.Reserved = transparent ? 1 : 0;
  if (settings.Colours <= result.Reserved && !order.empty())
    throw rtl::EToolError("no palette entry is left for colours: entry 0 is the transparent colour");
  const unsigned count = settings.Colours - result.Reserved;

  std::vector<unsigned>& keys = result.Keys;
  result.Exact = order.size() <= count;
  if (result.Exact) keys = order;
  else {
    keys = TBoxSplitter(bins).Split(count);
    Refine(bins, keys, count, RefineTries(count));
  }
  if (!keys.empty()) {
    // The plain remap, kept: Remap without dithering gives it, so it is
    // not searched twice.
    result.Mapped.assign(pixels, 0);
    double error = RemapNearest(image, stp, bins, keys, result.Exact, result.Reserved, result.Mapped);
    // Where every key's pixels are of one colour, the keys' steps were the
    // pixels' already.
    const bool uniform = std::all_of(bins.begin(), bins.end(), [](const TBin& b) { return !b.Count || b.Uniform(); });
    if (!result.Exact && !uniform) SettleOnPixels(image, stp, bins, result.Reserved, keys, result.Mapped, error);
    result.MappedError = MeanOver(error, shown);
  }
  result.Palette.assign(settings.Colours, TransparentColour);
  for (unsigned e = 0; e < keys.size(); ++e) result.Palette[result.Reserved + e] = ValueOfKey(keys[e]);
  return result;
}

TRemapped Remap(const TQuantisedPalette& palette, const TQuantiseImage& image, const TRemapOptions& options) {
  const std::size_t pixels = PixelsOf(image);
  TRemapped result;
  if (palette.Keys.empty()) {
    result.Indices.assign(pixels, 0);
    return result;
  }
  // Dithering an exact palette changes nothing: every pixel has its value.
  if ((!options.Dither || palette.Exact) && palette.Mapped.size() == pixels) {
    result.Indices = palette.Mapped;
    result.MeanSquaredError = palette.MappedError;
    return result;
  }
  result.Indices.assign(pixels, 0);
  const std::vector<unsigned>& keys = palette.Keys;
  const unsigned reserved = palette.Reserved;
  const TNearest nearest(keys);
  // Floyd-Steinberg: each pixel's error spread to the pixels not yet
  // taken, 7/16 to the right and 3, 5 and 1/16 on the row below; not across
  // transparent pixels, which show no colour.
  const unsigned width = image.Rgba.Width;
  std::vector<TColour> here(width + 2), below(width + 2);
  double error = 0;
  std::size_t shown = 0;
  for (unsigned y = 0; y < image.Rgba.Height; ++y) {
    std::fill(below.begin(), below.end(), TColour{});
    for (unsigned x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      if (image.Kinds[i] == TAlphaKind::Transparent) continue;
      const TColour pixel = ColourAt(image, i);
      const TColour& carried = here[x + 1];
      const TColour want{std::clamp(pixel.R + carried.R, 0.0, 255.0), std::clamp(pixel.G + carried.G, 0.0, 255.0),
                         std::clamp(pixel.B + carried.B, 0.0, 255.0)};
      const unsigned e = options.Dither ? nearest.Find(want, ClassOf(KeyOf(image, palette.Stp, i)))
                                        : nearest.Find(pixel, ClassOf(KeyOf(image, palette.Stp, i)));
      result.Indices[i] = static_cast<std::uint8_t>(reserved + e);
      const TColour got = LevelsOf(keys[e]);
      error += Distance(pixel, got);
      ++shown;
      if (!options.Dither) continue;
      const TColour diffused{want.R - got.R, want.G - got.G, want.B - got.B};
      auto spread = [&](TColour& to, double share) {
        to.R += diffused.R * share;
        to.G += diffused.G * share;
        to.B += diffused.B * share;
      };
      spread(here[x + 2], 7.0 / 16);
      spread(below[x], 3.0 / 16);
      spread(below[x + 1], 5.0 / 16);
      spread(below[x + 2], 1.0 / 16);
    }
    std::swap(here, below);
  }
  result.MeanSquaredError = MeanOver(error, shown);
  return result;
}

}  // namespace encode
