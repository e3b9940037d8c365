/*
 * Turns rows of a TIM's CLUT into swatches drawn as a picture, or into the text of a paint
 * program's palette, all built in memory. The three writers first pass their rows to
 * CheckPaletteRows, which throws before any output is made, then fetch each colour through
 * ColourAt and convert it with decode::ConvertColour. Swatches keep the alpha the caller's rule
 * gives; the text formats take only R, G and B, through Channels. No state is kept between calls.
 */
#include "image/PaletteFiles.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "rtl/ToolFiles.h"

namespace image {

// Compares the whole of `name`, so the caller passes the extension alone, dot included: ".GPL"
// matches, "a.gpl" does not. `format` is left as it was when nothing matches.
bool PaletteFormatOfName(std::string name, TPaletteFormat& format) {
  static const struct {
    const char* Extension;
    TPaletteFormat Format;
  } formats[] = {{".png", TPaletteFormat::Swatches}, {".gpl", TPaletteFormat::Gimp}, {".pal", TPaletteFormat::Jasc}};
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F may be.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& f : formats)
    if (name == f.Extension) {
      format = f.Format;
      return true;
    }
  return false;
}

// Without a CLUT this gives Count 0, which CheckPaletteRows still refuses, as it tests First
// whatever the count.
TPaletteRows AllPaletteRows(const decode::TTimPicture& picture) { return {0, picture.PaletteCount()}; }

std::string MissingPaletteReason(const decode::TTimPicture& picture, unsigned row) {
  const unsigned count = picture.PaletteCount();
  // Comes first, so that `count - 1` in the message below cannot wrap.
  if (count == 0) return "the file holds no palette";
  if (row < count) return {};
  return "no palette " + std::to_string(row) + ": the file has " + std::to_string(count) + " (0 to " +
         std::to_string(count - 1) + ")";
}

void CheckPaletteRows(const decode::TTimPicture& picture, TPaletteRows rows) {
  std::string reason = MissingPaletteReason(picture, rows.First);
  // The rows are consecutive, so testing both ends is enough. With 2 palettes, First 1 and Count 2
  // fail on row 2.
  if (reason.empty() && rows.Count > 0) reason = MissingPaletteReason(picture, rows.First + rows.Count - 1);
  if (!reason.empty()) throw rtl::EToolError(reason);
  // Multiplied in 64 bits, so that a large product is compared whole. 128 rows of 256 colours are
  // 32,768 and just pass; 129 rows throw.
  const std::uint64_t colours = std::uint64_t{picture.ClutBlock.W} * rows.Count;
  if (colours > MaxPaletteColours)
    throw rtl::EToolError("too many colours: " + std::to_string(colours) + ", at most " +
                          std::to_string(MaxPaletteColours));
}

bool IsPaletteBank(const decode::TTimPicture& picture) {
  return (picture.Width == 0 || picture.Height == 0) && picture.PaletteCount() > 0;
}

namespace {

std::uint16_t ColourAt(const decode::TTimPicture& picture, unsigned row, unsigned i) {
  // Rows lie one after another: with 16 colours a row, colour 3 of row 2 is entry 35. An entry
  // past the end of the data reads as 0 instead of beyond the vector.
  const std::size_t at = std::size_t{row} * picture.ClutBlock.W + i;
  return at < picture.Clut.size() ? picture.Clut[at] : 0;
}

// A colour's R, G, B as the viewer shows it.
void Channels(std::uint16_t colour, unsigned& r, unsigned& g, unsigned& b) {
  const std::uint32_t rgba = decode::ConvertColour(colour, decode::TAlphaRule::None);
  r = rgba & 0xFF;
  g = (rgba >> 8) & 0xFF;
  b = (rgba >> 16) & 0xFF;
}

void Append(std::vector<std::uint8_t>& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// A palette's name as GIMP wants it: one line of UTF-8. Bytes that would
// break the line, or may not be UTF-8, become '_'.
std::string GimpName(std::string name) {
  // Works byte by byte, so a letter of two UTF-8 bytes becomes two underscores.
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '_';
  return name;
}

}  // namespace

decode::TRgbaImage DrawSwatches(const decode::TTimPicture& picture, TPaletteRows rows, decode::TAlphaRule rule) {
  CheckPaletteRows(picture, rows);
  decode::TRgbaImage image;
  const unsigned colours = picture.ClutBlock.W;
  image.Width = colours * SwatchSize;
  image.Height = rows.Count * SwatchSize;
  // Four bytes a pixel: one row of 16 colours makes 256 x 16 pixels, 16,384 bytes. `out` then
  // walks this buffer once from start to end.
  image.Pixels.resize(std::size_t{image.Width} * image.Height * 4);
  std::uint8_t* out = image.Pixels.data();
  for (unsigned r = 0; r < rows.Count; ++r) {
    // One row of pixels, then copied down the swatches' height.
    std::uint8_t* first = out;
    for (unsigned i = 0; i < colours; ++i) {
      const std::uint32_t rgba = decode::ConvertColour(ColourAt(picture, rows.First + r, i), rule);
      for (unsigned x = 0; x < SwatchSize; ++x, out += 4) {
        out[0] = static_cast<std::uint8_t>(rgba);
        out[1] = static_cast<std::uint8_t>(rgba >> 8);
        out[2] = static_cast<std::uint8_t>(rgba >> 16);
        out[3] = static_cast<std::uint8_t>(rgba >> 24);
      }
    }
    const std::size_t rowBytes = std::size_t{image.Width} * 4;
    // Starts at 1 because the loop above has drawn the first line. The copies leave `out` at the
    // start of the next row of swatches.
    for (unsigned y = 1; y < SwatchSize; ++y, out += rowBytes) std::copy(first, first + rowBytes, out);
  }
  return image;
}

std::vector<std::uint8_t> EncodeGimpPalette(const decode::TTimPicture& picture, TPaletteRows rows,
                                            const std::string& name) {
  CheckPaletteRows(picture, rows);
  const unsigned colours = picture.ClutBlock.W;
  std::vector<std::uint8_t> out;
  // GIMP lays the colours out in Columns columns (at most 255): a 16-colour
  // palette a line, a 256-colour one as a 16 x 16 block.
  Append(out, "GIMP Palette\nName: " + GimpName(name) + "\nColumns: " + std::to_string(std::min(colours, 16u)) +
                  "\n#\n");
  // Room for the longest line, with three-digit channels and ten-digit row and index numbers.
  char line[96];
  for (unsigned r = rows.First; r < rows.First + rows.Count; ++r) {
    for (unsigned i = 0; i < colours; ++i) {
      const std::uint16_t colour = ColourAt(picture, r, i);
      unsigned red, green, blue;
      Channels(colour, red, green, blue);
      // The row number is written only where several rows share the file, and it is the CLUT's
      // own: rows from First 3 begin at "clut 3".
      if (rows.Count > 1)
        std::snprintf(line, sizeof line, "%3u %3u %3u\tclut %u index %u (0x%04x)\n", red, green, blue, r, i, colour);
      else
        std::snprintf(line, sizeof line, "%3u %3u %3u\tindex %u (0x%04x)\n", red, green, blue, i, colour);
      Append(out, line);
    }
  }
  return out;
}

std::vector<std::uint8_t> EncodeJascPalette(const decode::TTimPicture& picture, TPaletteRows rows) {
  CheckPaletteRows(picture, rows);
  const unsigned colours = picture.ClutBlock.W;
  std::vector<std::uint8_t> out;
  // A DOS text file, as Paint Shop Pro writes it.
  Append(out, "JASC-PAL\r\n0100\r\n" + std::to_string(std::size_t{colours} * rows.Count) + "\r\n");
  // The longest line, "255 255 255" with its line end, takes 13 characters.
  char line[32];
  for (unsigned r = rows.First; r < rows.First + rows.Count; ++r)
    for (unsigned i = 0; i < colours; ++i) {
      unsigned red, green, blue;
      Channels(ColourAt(picture, r, i), red, green, blue);
      std::snprintf(line, sizeof line, "%u %u %u\r\n", red, green, blue);
      Append(out, line);
    }
  return out;
}

}  // namespace image
