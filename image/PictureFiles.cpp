/*
 * Encodes a TIM picture in memory as one or more PNG or BMP files, each paired with the suffix its
 * name ends in. EncodePictureFiles decides which files there are: swatches for a bank of palettes,
 * one file a palette, or a single picture. EncodeOne then makes the bytes of one picture through
 * one CLUT row.
 */
#include "image/PictureFiles.h"

#include <algorithm>
#include <cctype>

#include "image/Bmp.h"
#include "image/PaletteFiles.h"
#include "image/Png.h"
#include "rtl/ToolFiles.h"

namespace image {

bool FileFormatOfName(std::string name, TFileFormat& format) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // Drops a single leading dot, so ".png" and "png" are the same name.
  if (!name.empty() && name[0] == '.') name.erase(0, 1);
  if (name == "png") format = TFileFormat::Png;
  else if (name == "bmp") format = TFileFormat::Bmp;
  else return false;
  return true;
}

const char* ExtensionOf(TFileFormat format) { return format == TFileFormat::Png ? ".png" : ".bmp"; }

bool HasPalettes(const decode::TTimPicture& picture) { return picture.Mode <= 1 && picture.PaletteCount() > 0; }

namespace {

std::vector<std::uint8_t> EncodeOne(const decode::TTimPicture& picture, unsigned clutRow, const TPictureChoice& choice) {
  // BMP is settled first, so Indexed has no effect on it.
  if (choice.Format == TFileFormat::Bmp) return EncodeBmp(decode::ConvertToRgba(picture, clutRow, choice.Alpha));
  if (choice.Indexed && picture.Mode <= 1) {
    // Tested here because this branch does not go through ConvertToRgba.
    if (picture.Width == 0 || picture.Height == 0) throw rtl::EToolError(EmptyPictureReason);
    // Every colour of the row is kept, up to PNG's 256, even where the
    // picture's indices cannot reach them.
    const unsigned reach = decode::PaletteColours(picture.Mode);
    // A 4-bit picture with a CLUT 16 wide gets 16 colours and stays at 4 bits a pixel; with one
    // 256 wide it gets 256 and is written at 8 bits.
    const unsigned count = std::max(reach, std::min(256u, static_cast<unsigned>(picture.ClutBlock.W)));
    TIndexedImage image;
    image.Width = picture.Width;
    image.Height = picture.Height;
    image.BitDepth = count <= 16 ? 4 : 8;
    image.Indices = decode::ReadIndices(picture);
    image.Palette = decode::ConvertPalette(picture, clutRow, choice.Alpha, count);
    return EncodeIndexedPng(image);
  }
  return EncodePng(decode::ConvertToRgba(picture, clutRow, choice.Alpha), PngContentOf(picture));
}

}  // namespace

std::vector<TPictureFile> EncodePictureFiles(const decode::TTimPicture& picture, const TPictureChoice& choice) {
  const std::string extension = ExtensionOf(choice.Format);
  // Comes before the choices of palette, so Clut and AllCluts do not matter for a bank.
  if (IsPaletteBank(picture)) {
    // Nothing to show but the palettes: all of them, as swatches.
    decode::TRgbaImage swatches = DrawSwatches(picture, AllPaletteRows(picture), choice.Alpha);
    return {{extension, choice.Format == TFileFormat::Bmp ? EncodeBmp(swatches)
                                                          : EncodePng(swatches, TPngContent::Palette)}};
  }
  // Returns before Clut is checked, as every row is written: ".clut0.png", ".clut1.png" and so on.
  if (choice.AllCluts && HasPalettes(picture)) {
    std::vector<TPictureFile> files;
    for (unsigned row = 0; row < picture.PaletteCount(); ++row)
      files.push_back({".clut" + std::to_string(row) + extension, EncodeOne(picture, row, choice)});
    return files;
  }
  // Only a picture drawn through palettes can fail here; for others the number goes on to
  // EncodeOne unchecked.
  if (HasPalettes(picture) && choice.Clut >= picture.PaletteCount())
    throw rtl::EToolError(MissingPaletteReason(picture, choice.Clut));
  return {{extension, EncodeOne(picture, choice.Clut, choice)}};
}

}  // namespace image
