// What the image loaders share: collecting a TIM file's bytes as a host
// hands them over, and turning them into RGBA pixels. Nothing here throws,
// prints or exits, since it runs inside other people's programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/TimPicture.h"

namespace plugins {

// Largest input a loader holds in memory: past the largest TIM any reader
// takes whole, a file is not a picture we could show.
constexpr std::size_t MaxTimInputBytes = decode::MaxTimFileBytes;

// Pictures are shown with colour 0x0000 transparent: it is the one colour
// the console never draws from a texture, whatever the drawing mode, so
// sprites come out on a clear background as they look in use. The colour
// channels stay those of the viewer, so a program that drops alpha shows
// what the viewer shows. The STP bit is left alone: what it does depends on
// how a game draws the picture, which the file does not say.
constexpr decode::TAlphaRule LoaderAlphaRule = decode::TAlphaRule::Black;

enum class TLoadError {
  None,
  NotTim,
  NoPicture,      // a TIM's identifier, but the file ends before the pixel block's header
  EmptyPicture,   // width or height 0
  PictureTooLarge,
  InputTooLarge,
  OutOfMemory,
  Failed,         // anything else the reader could not get through
};

// A short English sentence for the host's error message.
const char* LoadErrorText(TLoadError error) noexcept;

// The whole-picture reader's verdict on a whole file, in these terms;
// `picture` is filled for None.
TLoadError ReadWholeTim(const std::uint8_t* data, std::size_t size, decode::TTimPicture& picture) noexcept;

// The bytes of one TIM file as they arrive. A file that does not start with
// the identifier is refused at its first bytes, one that grows past
// MaxTimInputBytes when it does; the picture is read once all is here, so
// a loader shows what the whole-picture reader makes of the whole file.
class TTimBuffer {
public:
  TLoadError Append(const std::uint8_t* data, std::size_t size) noexcept;
  // The picture through palette 0.
  TLoadError Decode(decode::TRgbaImage& image) const noexcept;

private:
  std::vector<std::uint8_t> Bytes;
};

}  // namespace plugins
