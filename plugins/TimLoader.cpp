#include "plugins/TimLoader.h"

#include <algorithm>
#include <new>

#include "decode/TimFormat.h"
#include "rtl/Endian.h"

namespace plugins {

static_assert(MaxTimInputBytes == 42074142, "the text of InputTooLarge gives the cap");
static_assert(decode::MaxPicturePixels == 8388608 && decode::MaxClutColours == decode::MaxPicturePixels,
              "the text of PictureTooLarge gives the cap");

const char* LoadErrorText(TLoadError error) noexcept {
  switch (error) {
  case TLoadError::None: return "No error";
  case TLoadError::NotTim: return "Not a TIM file";
  case TLoadError::NoPicture: return "The TIM file ends before its picture's header";
  case TLoadError::EmptyPicture: return "The TIM picture is empty (its width or height is 0)";
  case TLoadError::PictureTooLarge: return "The TIM picture or its palette is too large (more than 8,388,608 pixels or colours)";
  case TLoadError::InputTooLarge: return "The file is too large to be a TIM picture (more than 42,074,142 bytes)";
  case TLoadError::OutOfMemory: return "Not enough memory to load the TIM picture";
  case TLoadError::Failed: return "The TIM picture could not be read";
  }
  return "Unknown error";
}

namespace {

// As far as the bytes go, they are the identifier.
bool StartsAsTim(const std::uint8_t* data, std::size_t size) {
  std::uint8_t identifier[4] = {};
  rtl::StoreLong(identifier, decode::TimIdentifier);
  return std::equal(data, data + std::min<std::size_t>(size, 4), identifier);
}

}  // namespace

TLoadError TTimBuffer::Append(const std::uint8_t* data, std::size_t size) noexcept {
  if (size > MaxTimInputBytes - Bytes.size()) return TLoadError::InputTooLarge;
  try {
    Bytes.insert(Bytes.end(), data, data + size);
  } catch (const std::bad_alloc&) {
    return TLoadError::OutOfMemory;
  }
  return StartsAsTim(Bytes.data(), Bytes.size()) ? TLoadError::None : TLoadError::NotTim;
}

TLoadError ReadWholeTim(const std::uint8_t* data, std::size_t size, decode::TTimPicture& picture) noexcept {
  try {
    decode::TTimReadResult read = decode::ReadTimPicture({data, size});
    // The reader says NotTim also when the file ends before the pixel block.
    if (read.Status == decode::TTimStatus::NotTim)
      return size >= 4 && StartsAsTim(data, size) ? TLoadError::NoPicture : TLoadError::NotTim;
    if (read.Status == decode::TTimStatus::TooLarge) return TLoadError::PictureTooLarge;
    if (read.Picture.Width == 0 || read.Picture.Height == 0) return TLoadError::EmptyPicture;
    picture = std::move(read.Picture);
    return TLoadError::None;
  } catch (const std::bad_alloc&) {
    return TLoadError::OutOfMemory;
  } catch (...) {
    return TLoadError::Failed;
  }
}

TLoadError TTimBuffer::Decode(decode::TRgbaImage& image) const noexcept {
  try {
    decode::TTimPicture picture;
    const TLoadError read = ReadWholeTim(Bytes.data(), Bytes.size(), picture);
    if (read != TLoadError::None) return read;
    image = decode::ConvertToRgba(picture, 0, LoaderAlphaRule);
    // The hosts index these pixels by width and height alone.
    if (image.Width != picture.Width || image.Height != picture.Height ||
        image.Pixels.size() != std::size_t{image.Width} * image.Height * 4)
      return TLoadError::Failed;
    return TLoadError::None;
  } catch (const std::bad_alloc&) {
    return TLoadError::OutOfMemory;
  } catch (...) {
    return TLoadError::Failed;
  }
}

}  // namespace plugins
