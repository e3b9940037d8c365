// A TIM picture as the files `timkit convert` and `extract` write: PNG
// (RGBA or, for 4- and 8-bit pictures, indexed) or BMP, through a chosen
// palette or one file a palette, with a chosen transparency rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decode/TimPicture.h"

namespace image {

enum class TFileFormat { Png, Bmp };

// By a file name's extension or a format's name, in any case: ".png",
// "png", ".BMP". False when it names neither.
bool FileFormatOfName(std::string name, TFileFormat& format);
const char* ExtensionOf(TFileFormat format);  // ".png", ".bmp"

struct TPictureChoice {
  TFileFormat Format = TFileFormat::Png;
  unsigned Clut = 0;        // the palette of a 4- or 8-bit picture
  bool AllCluts = false;    // one file for each palette instead
  decode::TAlphaRule Alpha = decode::TAlphaRule::None;
  bool Indexed = false;     // PNG with the picture's own indices and palette
};

struct TPictureFile {
  std::string Suffix;  // after the output's stem: ".png", ".clut3.png"
  std::vector<std::uint8_t> Bytes;
};

// Whether the picture is drawn through palettes: 4- or 8-bit with a CLUT.
bool HasPalettes(const decode::TTimPicture& picture);

// The files `picture` becomes; a picture of 0 x 0 pixels that holds
// palettes becomes one file of their swatches (IsPaletteBank). Throws
// rtl::EToolError for a palette the picture does not have, and for an
// empty picture without palettes.
std::vector<TPictureFile> EncodePictureFiles(const decode::TTimPicture& picture, const TPictureChoice& choice);

}  // namespace image
