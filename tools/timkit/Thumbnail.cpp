#include "tools/timkit/Thumbnail.h"

#include "tools/timkit/Shrink.h"

namespace timkit {

std::string MakeThumbnail(decode::TByteView file, unsigned size, decode::TRgbaImage& thumbnail) {
  decode::TTimReadResult read = decode::ReadTimPicture(file, decode::TPixelCopy::LeftInInput);
  switch (read.Status) {
    case decode::TTimStatus::NotTim: return "not a TIM file";
    case decode::TTimStatus::TooLarge: return "picture too large";
    case decode::TTimStatus::Ok: break;
  }
  const decode::TTimPicture& picture = read.Picture;
  if (picture.Width == 0 || picture.Height == 0) return "the picture is empty";
  // Row by row: the whole picture in RGBA is never made.
  decode::TRgbaRows rows(picture, 0, decode::TAlphaRule::None, file);
  thumbnail = ShrinkRowsToFit({picture.Width, picture.Height}, size,
                              [&rows](unsigned y, std::uint8_t* out) { rows.ReadRow(y, out); });
  return {};
}

}  // namespace timkit
