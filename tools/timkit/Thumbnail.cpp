#include "tools/timkit/Thumbnail.h"

#include "tools/timkit/Shrink.h"

namespace timkit {

std::string MakeThumbnail(decode::TByteView file, unsigned size, decode::TRgbaImage& thumbnail) {
  decode::TTimReadResult read = decode::ReadTimPicture(file);
  switch (read.Status) {
    case decode::TTimStatus::NotTim: return "not a TIM file";
    case decode::TTimStatus::TooLarge: return "picture too large";
    case decode::TTimStatus::Ok: break;
  }
  const decode::TTimPicture& picture = read.Picture;
  if (picture.Width == 0 || picture.Height == 0) return "the picture is empty";
  thumbnail = ShrinkToFit(decode::ConvertToRgba(picture, 0, decode::TAlphaRule::None), size);
  return {};
}

}  // namespace timkit
