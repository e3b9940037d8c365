// tim2bmp IN.tim OUT.bmp: converts one TIM file into a BMP file through the
// decoding core. The functions are a library so the tests can call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "decode/Bitmap.h"
#include "image/Bmp.h"
#include "decode/TimFile.h"
#include "rtl/SysUtils.h"

namespace tim2bmp {

constexpr std::size_t FileHeaderSize = image::BmpFileHeaderSize;

// The BITMAPFILEHEADER that goes in front of the bitmap's header block.
std::array<std::uint8_t, FileHeaderSize> FileHeader(const decode::TDib& dib);

// Writes the bitmap as a BMP file through the tools' one writer, so `path`
// is either the complete new file or what it was before, and never the
// input. Raises rtl::EFCreateError naming `path`.
void WriteBmpFile(const std::string& path, const decode::TDib& dib);

// A file whose header gives no picture (a palette alone, or 0 rows): a BMP
// of 0 x 0 pixels opens nowhere, so none is written.
class ENoPicture : public rtl::Exception {
public:
  using rtl::Exception::Exception;
};

// What the viewer's store of PixelStoreSize bytes leaves out of the picture
// `state` holds, in words; empty when it holds it all.
std::string StoreShortfall(const decode::TImageState& state);

// Reads `in` into a fresh picture record, so each file is converted on its
// own (a file without CLUT gets the all-black palette), and writes `out`;
// `warnings`, where given, is told of rows the viewer's store left out.
// NotTim leaves `out` alone; other failures raise the run-time's errors
// (ENoPicture for a file with no picture).
decode::TReadResult ConvertFile(const std::string& in, const std::string& out, std::ostream* warnings = nullptr);

// The whole program for the arguments after its name: errors go to `err`
// as the message followed by "."; returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& err);

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

}  // namespace tim2bmp
