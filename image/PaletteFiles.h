// A TIM file's palettes as files a paint program reads: a GIMP palette
// (GIMP, Inkscape, Krita), a JASC-PAL palette (Aseprite, Paint Shop Pro,
// GraphicsGale), or swatches drawn as a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/TimPicture.h"

namespace image {

enum class TPaletteFormat { Swatches, Gimp, Jasc };

// By a file name's extension, in any case: ".png" (swatches), ".gpl",
// ".PAL". False for any other.
bool PaletteFormatOfName(std::string name, TPaletteFormat& format);

// CLUT rows First to First + Count - 1.
struct TPaletteRows {
  unsigned First = 0;
  unsigned Count = 1;
};

// Every row of the picture's CLUT.
TPaletteRows AllPaletteRows(const decode::TTimPicture& picture);

// Why `row` is no palette of the picture, or "" when it is one: "no
// palette 2: the file has 2 (0 to 1)", "the file holds no palette".
std::string MissingPaletteReason(const decode::TTimPicture& picture, unsigned row);

// Side of one swatch, in pixels.
constexpr unsigned SwatchSize = 16;

// Most colours written or printed at once: 128 rows of 256, whose swatches
// are as large as the largest picture. A CLUT block may claim millions,
// which no paint program would take.
constexpr std::size_t MaxPaletteColours = decode::MaxPicturePixels / (SwatchSize * SwatchSize);

// Throws rtl::EToolError with MissingPaletteReason when a row is not
// there, and when the rows hold more than MaxPaletteColours.
void CheckPaletteRows(const decode::TTimPicture& picture, TPaletteRows rows);

// A picture of 0 x 0 pixels that holds palettes: a bank of them for other
// pictures, which shows nothing but its swatches.
bool IsPaletteBank(const decode::TTimPicture& picture);

// The rows as swatches: CLUT row First + r is row r of squares, colour i
// the square i from the left, by `rule`. Throws rtl::EToolError for rows
// the picture does not have.
decode::TRgbaImage DrawSwatches(const decode::TTimPicture& picture, TPaletteRows rows, decode::TAlphaRule rule);

// The rows as a GIMP palette named `name`, one line a colour, each row
// CW colours; as a JASC-PAL palette, every colour of the rows in order.
// Both formats are opaque RGB, the colours as ConvertToRgba shows them.
// Throw rtl::EToolError for rows the picture does not have.
std::vector<std::uint8_t> EncodeGimpPalette(const decode::TTimPicture& picture, TPaletteRows rows,
                                            const std::string& name);
std::vector<std::uint8_t> EncodeJascPalette(const decode::TTimPicture& picture, TPaletteRows rows);

}  // namespace image
