#include "encode/Import.h"

#include <algorithm>
#include <unordered_map>

#include "encode/Colours.h"
#include "encode/Quantise.h"
#include "rtl/Endian.h"
#include "rtl/ToolFiles.h"
#include "rtl/Words.h"

namespace encode {

namespace {

using decode::TAlphaRule;

std::string SizeText(unsigned width, unsigned height) { return std::to_string(width) + " x " + std::to_string(height); }

std::uint32_t PixelOf(const decode::TRgbaImage& image, std::size_t i) { return rtl::LoadLong(&image.Pixels[4 * i]); }

// What an indexed picture's pixel i shows through its own palette.
std::uint32_t ColourOfIndex(const TPicture& picture, std::size_t i) {
  const std::uint8_t index = picture.Indices[i];
  return index < picture.Palette.size() ? picture.Palette[index] : PixelOf(picture.Rgba, i);
}

void CheckPicture(const TPicture& picture) {
  const decode::TRgbaImage& image = picture.Rgba;
  const std::size_t pixels = std::size_t{image.Width} * image.Height;
  if (image.Pixels.size() != pixels * 4 || (picture.Indexed() && picture.Indices.size() != pixels))
    throw rtl::EToolError("picture data does not match its size");
  for (std::uint8_t index : picture.Indices)
    if (index >= picture.Palette.size()) throw rtl::EToolError("picture index past the end of its palette");
}

// 4-bit indices are packed low nibble first, two a byte; 8-bit ones a byte each.
void SetIndex(std::vector<std::uint8_t>& data, std::size_t stride, unsigned mode, unsigned x, unsigned y, unsigned index) {
  if (mode == 1) {
    data[y * stride + x] = static_cast<std::uint8_t>(index);
    return;
  }
  std::uint8_t& byte = data[y * stride + x / 2];
  byte = static_cast<std::uint8_t>(x % 2 ? (byte & 0x0F) | index << 4 : (byte & 0xF0) | index);
}

// The entry of a palette row that shows a colour, or failing that the
// nearest: the same kind of alpha first, then the distance in the
// console's shown colours; ties to the lowest index. Under none, 0x0000
// shows black as 0x8000 does, but the console leaves it out: it is taken
// only where no other entry is as near.
class TPaletteMatch {
public:
  TPaletteMatch(std::vector<std::uint32_t> shown, std::vector<bool> avoid, TAlphaRule rule)
      : Shown(std::move(shown)), Avoid(std::move(avoid)), Rule(rule) {}

  unsigned Find(std::uint32_t pixel, bool& exact) {
    const TAlphaKind kind = AlphaKindOf(Alpha(pixel), Rule);
    const std::uint32_t key = kind == TAlphaKind::Transparent ? 0 : (pixel & 0xFFFFFFu) | std::uint32_t(kind) << 24;
    const auto found = Cache.find(key);
    if (found != Cache.end()) {
      exact = found->second.second;
      return found->second.first;
    }
    double best = -1;
    unsigned chosen = 0;
    exact = false;
    for (unsigned e = 0; e < Shown.size(); ++e) {
      const std::uint32_t s = Shown[e];
      const TAlphaKind entryKind = AlphaKindOf(Alpha(s), Rule);
      double cost = 0;
      if (entryKind != kind) cost += 1e9;
      if (kind != TAlphaKind::Transparent || entryKind != TAlphaKind::Transparent) {
        const double r = double(Red(s)) - Red(pixel), g = double(Green(s)) - Green(pixel), b = double(Blue(s)) - Blue(pixel);
        cost += r * r + g * g + b * b;
      }
      const bool same = cost == 0;
      if (Avoid[e]) cost += 0.5;
      if (best < 0 || cost < best) best = cost, chosen = e, exact = same;
    }
    Cache.emplace(key, std::make_pair(chosen, exact));
    return chosen;
  }

private:
  std::vector<std::uint32_t> Shown;
  std::vector<bool> Avoid;
  TAlphaRule Rule;
  std::unordered_map<std::uint32_t, std::pair<unsigned, bool>> Cache;
};

void NoteLengths(const decode::TTimPicture& original, TImport& result) {
  using decode::TTimWarning;
  auto note = [&](const std::string& text) { result.Notes.push_back(text); };
  const decode::TTimBlock& clut = original.ClutBlock;
  const decode::TTimBlock& pixels = original.PixelBlock;
  if (original.Has(TTimWarning::ClutLengthMismatch))
    note("CLUT block length was " + std::to_string(clut.Length) + ", written as " +
         std::to_string(decode::TimBlockBytes(clut.W, clut.H)));
  if (original.Has(TTimWarning::PixelLengthMismatch))
    note("pixel block length was " + std::to_string(pixels.Length) + ", written as " +
         std::to_string(decode::TimBlockBytes(pixels.W, pixels.H)));
  if (original.Has(TTimWarning::ClutTruncated))
    note("the original's CLUT holds " + std::to_string(original.ClutColoursPresent) + " of " +
         std::to_string(std::size_t{clut.W} * clut.H) + " colours; the others are written as 0x0000");
  if (original.Has(TTimWarning::PixelTruncated))
    note("the original's pixel data ends after " + std::to_string(original.PixelBytesPresent) + " of " +
         std::to_string(original.Pixels.size()) + " bytes; the rest is written as the picture shows it");
  if (original.Has(TTimWarning::ReservedIdentifierBytes)) note("bytes 2 and 3 of the identifier are written as 0");
}

void ImportPaletted(const decode::TTimPicture& original, const TPicture& picture, const TLikeOptions& options,
                    TImport& result) {
  const TAlphaRule rule = options.Alpha;
  const decode::TRgbaImage& image = picture.Rgba;
  TTimImage& tim = result.Tim;
  const unsigned mode = original.Mode;
  const unsigned reach = mode == 0 ? 16 : 256;
  const bool hasClut = original.PaletteCount() > 0;
  const std::size_t rowStart = hasClut ? std::size_t{options.Clut} * original.ClutBlock.W : 0;
  const unsigned count = hasClut ? std::min<unsigned>(reach, original.ClutBlock.W) : reach;
  const std::vector<std::uint32_t> shown = decode::ConvertPalette(original, hasClut ? options.Clut : 0, rule, reach);
  const std::vector<std::uint8_t> before = decode::ReadIndices(original);
  const std::size_t stride = std::size_t{original.PixelBlock.W} * 2;
  const unsigned width = image.Width;

  bool keepIndices = picture.Indexed() && !options.NewPalette;
  if (keepIndices && *std::max_element(picture.Indices.begin(), picture.Indices.end()) >= reach) {
    keepIndices = false;
    result.Notes.push_back("the picture's indices go past the " + std::to_string(reach) + " colours of a " +
                           decode::ModeName(mode) + " picture; its pixels are matched by colour");
  }

  // An editor that saves the picture anew may number its palette in an
  // order of its own (ImageMagick and PNG optimisers do): its indices are
  // then not the TIM's, and keeping them would reorder the pixels of every
  // other row. Pixels that took another index yet show what they showed
  // tell it apart from painting with other entries.
  if (keepIndices) {
    std::size_t renumbered = 0, repainted = 0;
    for (std::size_t i = 0; i < before.size(); ++i)
      if (picture.Indices[i] != before[i])
        ++(SameShown(ColourOfIndex(picture, i), shown[before[i]], rule) ? renumbered : repainted);
    if (renumbered > repainted) {
      keepIndices = false;
      result.Notes.push_back("the picture's palette is numbered otherwise than row " + std::to_string(options.Clut) +
                             " (saved anew by an editor); its pixels are matched by colour");
    }
  }

  if (keepIndices) {
    for (std::size_t i = 0; i < before.size(); ++i)
      if (picture.Indices[i] != before[i]) {
        ++result.Changed;
        SetIndex(tim.Pixels, stride, mode, static_cast<unsigned>(i % width), static_cast<unsigned>(i / width),
                 picture.Indices[i]);
      }
    // Entries the picture's palette changed go into the row; the others,
    // and the entries past the picture's palette, stay as they are.
    const std::size_t entries = std::min<std::size_t>(picture.Palette.size(), hasClut ? original.ClutBlock.W : 0);
    std::size_t changed = 0, inexact = 0;
    for (std::size_t e = 0; e < entries; ++e) {
      std::uint16_t& value = tim.Clut[rowStart + e];
      if (SameShown(picture.Palette[e], ShownColour(value, rule), rule)) continue;
      value = ValueOfColour(picture.Palette[e], rule, value);
      ++changed;
      if (!ShowsExactly(value, picture.Palette[e], rule)) ++inexact;
    }
    if (changed)
      result.Notes.push_back(rtl::CountOf(changed, "palette entry", "palette entries") + " of row " +
                             std::to_string(options.Clut) + " changed" +
                             (inexact ? ", " + std::to_string(inexact) + " of them rounded to 15 bits" : std::string()));
    if (!hasClut) {
      bool grey = true;
      for (std::size_t e = 0; e < std::min<std::size_t>(picture.Palette.size(), reach); ++e)
        grey = grey && SameShown(picture.Palette[e], shown[e], rule);
      if (!grey) result.Notes.push_back(options.OriginalName + " has no palette: the picture's palette is not kept");
    }
    return;
  }

  if (options.NewPalette) {
    const bool reserve = tim.Clut[rowStart] == TransparentColour;
    std::vector<TAlphaKind> kinds(before.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::uint32_t pixel = PixelOf(image, i);
      kinds[i] = AlphaKindOf(Alpha(pixel), rule);
      // Under none the transparent colour shows as black; the pixels that
      // had it and still show it keep it.
      if (reserve && rule == TAlphaRule::None && before[i] == 0 && SameShown(pixel, shown[0], rule))
        kinds[i] = TAlphaKind::Transparent;
    }
    TQuantiseOptions quantise;
    quantise.Colours = count;
    quantise.Alpha = rule;
    quantise.ReserveTransparent = reserve;
    quantise.Dither = options.Dither;
    const TQuantised made = Quantise(image, kinds, quantise);
    std::copy(made.Palette.begin(), made.Palette.end(), tim.Clut.begin() + static_cast<std::ptrdiff_t>(rowStart));
    for (std::size_t i = 0; i < before.size(); ++i) {
      const std::uint32_t pixel = PixelOf(image, i);
      if (!SameShown(pixel, shown[before[i]], rule)) ++result.Changed;
      if (!ShowsExactly(made.Palette[made.Indices[i]], pixel, rule) &&
          !(kinds[i] == TAlphaKind::Transparent && made.Indices[i] == 0))
        ++result.Inexact;
      SetIndex(tim.Pixels, stride, mode, static_cast<unsigned>(i % width), static_cast<unsigned>(i / width),
               made.Indices[i]);
    }
    result.Colours = made.Distinct;
    result.Quantised = !made.Exact;
    result.Notes.push_back("new palette in row " + std::to_string(options.Clut) + ": " +
                           (made.Exact ? "the picture's " + rtl::CountOf(made.Distinct, "colour", "colours") + ", kept exactly"
                                       : rtl::CountOf(made.Distinct, "colour", "colours") + " quantised to " +
                                             std::to_string(count)));
    return;
  }

  std::vector<std::uint32_t> choices(count);
  std::vector<bool> avoid(count, false);
  for (unsigned e = 0; e < count; ++e) {
    choices[e] = hasClut ? ShownColour(original.Clut[rowStart + e], rule) : shown[e];
    avoid[e] = hasClut && rule == TAlphaRule::None && original.Clut[rowStart + e] == TransparentColour;
  }
  TPaletteMatch match(std::move(choices), std::move(avoid), rule);
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::uint32_t pixel = PixelOf(image, i);
    if (SameShown(pixel, shown[before[i]], rule)) continue;
    ++result.Changed;
    bool exact = false;
    const unsigned e = match.Find(pixel, exact);
    if (!exact) ++result.Inexact;
    SetIndex(tim.Pixels, stride, mode, static_cast<unsigned>(i % width), static_cast<unsigned>(i / width), e);
  }
}

void ImportDirect(const decode::TTimPicture& original, const decode::TRgbaImage& image, TAlphaRule rule,
                  TImport& result) {
  std::vector<std::uint8_t>& data = result.Tim.Pixels;
  const std::size_t stride = std::size_t{original.PixelBlock.W} * 2;
  for (unsigned y = 0; y < image.Height; ++y)
    for (unsigned x = 0; x < image.Width; ++x) {
      const std::uint32_t pixel = PixelOf(image, std::size_t{y} * image.Width + x);
      if (original.Mode == 3) {
        // Bytes past the last whole pixel of a row are kept as they were.
        std::uint8_t* p = &data[y * stride + 3 * x];
        if (p[0] == Red(pixel) && p[1] == Green(pixel) && p[2] == Blue(pixel)) continue;
        ++result.Changed;
        p[0] = Red(pixel), p[1] = Green(pixel), p[2] = Blue(pixel);
        continue;
      }
      std::uint8_t* p = &data[y * stride + 2 * x];
      const std::uint16_t old = rtl::LoadWord(p);
      if (SameShown(pixel, ShownColour(old, rule), rule)) continue;
      ++result.Changed;
      const std::uint16_t value = ValueOfColour(pixel, rule, old);
      if (!ShowsExactly(value, pixel, rule)) ++result.Inexact;
      rtl::StoreWord(p, value);
    }
}

}  // namespace

TImport ImportLike(const decode::TTimPicture& original, const TPicture& picture, const TLikeOptions& options) {
  CheckPicture(picture);
  const decode::TRgbaImage& image = picture.Rgba;
  if (image.Width != original.Width || image.Height != original.Height)
    throw rtl::EToolError("picture is " + SizeText(image.Width, image.Height) + " pixels; " + options.OriginalName +
                          " is " + SizeText(original.Width, original.Height));
  const bool paletted = original.Mode <= 1;
  const unsigned palettes = original.PaletteCount();
  if (paletted && palettes > 0 && options.Clut >= palettes)
    throw rtl::EToolError("no palette " + std::to_string(options.Clut) + ": " + options.OriginalName + " has " +
                          std::to_string(palettes) + " (0 to " + std::to_string(palettes - 1) + ")");
  if (options.NewPalette && (!paletted || palettes == 0))
    throw rtl::EToolError(std::string("a new palette needs a 4- or 8-bit original with a palette; ") +
                          options.OriginalName + " is " + (paletted ? "without one" : decode::ModeName(original.Mode)));

  TImport result;
  TTimImage& tim = result.Tim;
  tim.Flags = original.Flags;
  tim.CX = original.ClutBlock.X, tim.CY = original.ClutBlock.Y;
  tim.CW = original.ClutBlock.W, tim.CH = original.ClutBlock.H;
  tim.Clut = original.Clut;
  tim.PX = original.PixelBlock.X, tim.PY = original.PixelBlock.Y;
  tim.PW = original.PixelBlock.W, tim.PH = original.PixelBlock.H;
  tim.Pixels = original.Pixels;
  NoteLengths(original, result);
  if (paletted) ImportPaletted(original, picture, options, result);
  else ImportDirect(original, image, options.Alpha, result);
  return result;
}

namespace {

// A picture of `units` x `rows` fits the frame buffer somewhere, or why not.
void CheckSize(unsigned units, unsigned rows, int mode) {
  if (units > decode::FrameBufferWidth)
    throw rtl::EToolError("picture does not fit the frame buffer: " + std::to_string(units) + " units wide as a " +
                          decode::ModeName(static_cast<unsigned>(mode)) + " picture, at most " +
                          std::to_string(decode::FrameBufferWidth));
  if (rows > decode::FrameBufferHeight)
    throw rtl::EToolError("picture does not fit the frame buffer: " + std::to_string(rows) + " rows, at most " +
                          std::to_string(decode::FrameBufferHeight));
}

// Where the picture and its palette go in the frame buffer, or why they
// cannot go there.
void Place(const TNewOptions& options, TImport& result) {
  TTimImage& tim = result.Tim;
  const unsigned fbWidth = decode::FrameBufferWidth, fbHeight = decode::FrameBufferHeight;
  tim.PX = options.PX, tim.PY = options.PY;
  if (!options.PositionGiven) {
    // Texture pages are 64 units wide.
    tim.PX = static_cast<std::uint16_t>(std::min<unsigned>(options.PX, (fbWidth - tim.PW) / 64 * 64));
  }
  if (unsigned{tim.PX} + tim.PW > fbWidth || unsigned{tim.PY} + tim.PH > fbHeight)
    throw rtl::EToolError("picture does not fit the frame buffer at (" + std::to_string(tim.PX) + ", " +
                          std::to_string(tim.PY) + "): " + SizeText(tim.PW, tim.PH) + " units reach (" +
                          std::to_string(tim.PX + tim.PW) + ", " + std::to_string(tim.PY + tim.PH) +
                          "), the frame buffer is 1024 x 512");
  if (!(tim.Flags & decode::TimClutFlag)) return;
  tim.CX = options.CX, tim.CY = options.CY;
  if (tim.CX % 16)
    throw rtl::EToolError("CLUT x " + std::to_string(tim.CX) + " is not a multiple of 16, as the console needs");
  if (unsigned{tim.CX} + tim.CW > fbWidth || unsigned{tim.CY} + tim.CH > fbHeight)
    throw rtl::EToolError("CLUT does not fit the frame buffer at (" + std::to_string(tim.CX) + ", " +
                          std::to_string(tim.CY) + "): " + SizeText(tim.CW, tim.CH) + " units, the frame buffer is 1024 x 512");
  const bool apart = unsigned{tim.CX} + tim.CW <= tim.PX || unsigned{tim.PX} + tim.PW <= tim.CX ||
                     unsigned{tim.CY} + tim.CH <= tim.PY || unsigned{tim.PY} + tim.PH <= tim.CY;
  if (!apart) result.Notes.push_back("the CLUT at (" + std::to_string(tim.CX) + ", " + std::to_string(tim.CY) +
                                     ") lies inside the picture's area of the frame buffer");
}

std::size_t DistinctValues(const decode::TRgbaImage& image, TAlphaRule rule, std::size_t stop) {
  std::vector<bool> seen(1u << 16, false);
  std::size_t distinct = 0;
  const std::size_t pixels = std::size_t{image.Width} * image.Height;
  for (std::size_t i = 0; i < pixels && distinct < stop; ++i) {
    const std::uint16_t v = ValueOfColour(PixelOf(image, i), rule);
    if (!seen[v]) seen[v] = true, ++distinct;
  }
  return distinct;
}

}  // namespace

TImport ImportNew(const TPicture& picture, const TNewOptions& options) {
  CheckPicture(picture);
  const decode::TRgbaImage& image = picture.Rgba;
  const TAlphaRule rule = options.Alpha;
  if (image.Width == 0 || image.Height == 0) throw rtl::EToolError("picture is empty (0 pixels)");
  if (options.Colours > 256) throw rtl::EToolError("a palette holds at most 256 colours");
  if (options.Colours > 0 && options.Mode >= 2)
    throw rtl::EToolError(std::string("a ") + decode::ModeName(static_cast<unsigned>(options.Mode)) +
                          " picture has no palette to give a number of colours");

  int mode = options.Mode;
  if (mode == AutomaticMode) {
    if (options.Colours > 0) mode = options.Colours <= 16 ? 0 : 1;
    else if (picture.Indexed()) mode = picture.Palette.size() <= 16 ? 0 : 1;
    else {
      const std::size_t distinct = DistinctValues(image, rule, 257);
      mode = distinct <= 16 ? 0 : distinct <= 256 ? 1 : 2;
    }
  }
  const unsigned reach = mode == 0 ? 16 : 256;
  if (mode <= 1 && options.Colours > reach)
    throw rtl::EToolError("a " + std::string(decode::ModeName(static_cast<unsigned>(mode))) + " picture has at most " +
                          std::to_string(reach) + " colours");

  TImport result;
  if (rule == TAlphaRule::None)
    for (std::size_t i = 3; i < image.Pixels.size(); i += 4)
      if (image.Pixels[i] < 128) {
        result.Notes.push_back("the picture has transparent pixels, which the rule none does not read (black or stp "
                               "makes them 0x0000)");
        break;
      }
  TTimImage& tim = result.Tim;
  tim.Flags = static_cast<std::uint32_t>(mode);
  tim.PH = static_cast<std::uint16_t>(std::min<unsigned>(image.Height, decode::FrameBufferHeight));
  const std::size_t pixels = std::size_t{image.Width} * image.Height;

  if (mode >= 2) {
    const unsigned units = mode == 2 ? image.Width : (image.Width * 3 + 1) / 2;
    CheckSize(units, image.Height, mode);
    tim.PW = static_cast<std::uint16_t>(units);
    Place(options, result);
    const std::size_t stride = std::size_t{tim.PW} * 2;
    tim.Pixels.assign(stride * image.Height, 0);
    for (unsigned y = 0; y < image.Height; ++y)
      for (unsigned x = 0; x < image.Width; ++x) {
        const std::uint32_t pixel = PixelOf(image, std::size_t{y} * image.Width + x);
        if (mode == 3) {
          std::uint8_t* p = &tim.Pixels[y * stride + 3 * x];
          p[0] = Red(pixel), p[1] = Green(pixel), p[2] = Blue(pixel);
          continue;
        }
        const std::uint16_t value = ValueOfColour(pixel, rule);
        // Rounding aside, only opaque black under stp is not what it was:
        // 0x0000 would be transparent, 0x8000 shows half transparent.
        if (rule == TAlphaRule::Stp && value == OpaqueBlack && AlphaKindOf(Alpha(pixel), rule) == TAlphaKind::Opaque)
          ++result.Inexact;
        rtl::StoreWord(&tim.Pixels[y * stride + 2 * x], value);
      }
    result.Colours = DistinctValues(image, rule, pixels + 1);
    return result;
  }

  // A row of a 4-bit picture holds a multiple of 4 pixels, of an 8-bit one 2.
  const unsigned perUnit = mode == 0 ? 4 : 2;
  const unsigned width = (image.Width + perUnit - 1) / perUnit * perUnit;
  CheckSize(width / perUnit, image.Height, mode);
  const unsigned entries = options.Colours ? options.Colours : reach;
  tim.Flags |= decode::TimClutFlag;
  tim.PW = static_cast<std::uint16_t>(width / perUnit);
  tim.CW = static_cast<std::uint16_t>(entries);
  tim.CH = 1;
  Place(options, result);

  std::vector<std::uint8_t> indices;
  bool keepIndices = picture.Indexed();
  if (keepIndices && *std::max_element(picture.Indices.begin(), picture.Indices.end()) >= entries) {
    keepIndices = false;
    result.Notes.push_back("the picture's palette has " + std::to_string(picture.Palette.size()) +
                           " colours and its indices go past " + std::to_string(entries - 1) +
                           "; a palette is made from its colours");
  }
  if (keepIndices) {
    indices = picture.Indices;
    tim.Clut.assign(entries, TransparentColour);
    for (std::size_t e = 0; e < std::min<std::size_t>(entries, picture.Palette.size()); ++e)
      tim.Clut[e] = ValueOfColour(picture.Palette[e], rule);
    result.Colours = std::min<std::size_t>(entries, picture.Palette.size());
  } else {
    std::vector<TAlphaKind> kinds(pixels);
    for (std::size_t i = 0; i < pixels; ++i) kinds[i] = AlphaKindOf(Alpha(PixelOf(image, i)), rule);
    TQuantiseOptions quantise;
    quantise.Colours = entries;
    quantise.Alpha = rule;
    quantise.Dither = options.Dither;
    TQuantised made = Quantise(image, kinds, quantise);
    tim.Clut = std::move(made.Palette);
    indices = std::move(made.Indices);
    result.Colours = made.Distinct;
    result.Quantised = !made.Exact;
    for (std::size_t i = 0; i < pixels; ++i)
      if (tim.Clut[indices[i]] != ValueOfColour(PixelOf(image, i), rule)) ++result.Inexact;
  }

  if (width != image.Width)
    result.Notes.push_back("picture widened from " + std::to_string(image.Width) + " to " + std::to_string(width) +
                           " pixels with copies of its last column: a " + decode::ModeName(static_cast<unsigned>(mode)) +
                           " row holds " + std::to_string(perUnit) + " pixels a unit");
  const std::size_t stride = std::size_t{tim.PW} * 2;
  tim.Pixels.assign(stride * image.Height, 0);
  for (unsigned y = 0; y < image.Height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const unsigned from = std::min(x, image.Width - 1);
      SetIndex(tim.Pixels, stride, static_cast<unsigned>(mode), x, y, indices[std::size_t{y} * image.Width + from]);
    }
  return result;
}

}  // namespace encode
