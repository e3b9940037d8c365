#include "tools/tim2bmp/Tim2Bmp.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <ostream>

#include "image/Bmp.h"
#include "rtl/FileIO.h"
#include "rtl/ToolFiles.h"
#include "rtl/SysUtils.h"

namespace tim2bmp {

namespace {

const char* const SNotTimFile = "NOT TIMFILE!";
const char* const SUsage = "usage: tim2bmp IN.tim OUT.bmp";


}  // namespace

std::array<std::uint8_t, FileHeaderSize> FileHeader(const decode::TDib& dib) {
  return image::BmpFileHeader(dib.HeaderSize, dib.PixelsSize);
}

void WriteBmpFile(const std::string& path, const decode::TDib& dib) {
  const auto header = FileHeader(dib);
  try {
    rtl::TOutputFile out(path);
    out.Write(header.data(), header.size());
    out.Write(dib.Header.get(), dib.HeaderSize);
    out.Write(dib.Pixels.get(), dib.PixelsSize);
    out.Commit();
  } catch (const rtl::EToolError&) {
    throw rtl::EFCreateError(path);
  }
}

decode::TReadResult ConvertFile(const std::string& in, const std::string& out) {
  rtl::NoteInput(in);
  auto state = std::make_unique<decode::TImageState>();
  if (decode::ReadTimFile(in, *state) == decode::TReadResult::NotTim) return decode::TReadResult::NotTim;
  decode::TDib dib = decode::BuildBitmap(*state);
  state.reset();
  WriteBmpFile(out, dib);
  return decode::TReadResult::Loaded;
}

int Run(const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() != 2) {
    err << SUsage << "\n";
    return ExitUsage;
  }
  try {
    if (ConvertFile(args[0], args[1]) == decode::TReadResult::Loaded) return 0;
    err << SNotTimFile << ".\n";
  } catch (const rtl::Exception& e) {
    err << e.Message() << ".\n";
  } catch (const std::bad_alloc&) {
    err << rtl::SOutOfMemory << ".\n";
  }
  return ExitFailure;
}

}  // namespace tim2bmp
