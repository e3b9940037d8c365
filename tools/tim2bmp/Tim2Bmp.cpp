#include "tools/tim2bmp/Tim2Bmp.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <iostream>
#include <ostream>

#include "image/Bmp.h"
#include "rtl/FileIO.h"
#include "rtl/ToolFiles.h"
#include "rtl/SysUtils.h"
#include "rtl/Version.h"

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

std::string StoreShortfall(const decode::TImageState& state) {
  const std::uint64_t stride = std::uint64_t{state.PW} * 2;
  const std::uint64_t needed = stride * state.PH;
  if (needed <= decode::PixelStoreSize) return {};
  const std::uint64_t whole = decode::PixelStoreSize / stride, part = decode::PixelStoreSize % stride;
  const std::uint64_t firstBlack = whole + (part > 0 ? 1 : 0);
  std::string lost;
  if (firstBlack < state.PH)
    lost = "rows " + std::to_string(firstBlack) + " to " + std::to_string(state.PH - 1) + " (from 0) are drawn black";
  if (part > 0)
    lost += (lost.empty() ? "" : ", and ") + std::string("row ") + std::to_string(whole) + " is black after its first " +
            std::to_string(part) + " bytes";
  return "its " + std::to_string(state.PH) + " rows take " + std::to_string(needed) +
         " bytes, more than the viewer's store of " + std::to_string(decode::PixelStoreSize) + ": " + lost +
         ", as in the viewer";
}

decode::TReadResult ConvertFile(const std::string& in, const std::string& out, std::ostream* warnings) {
  rtl::NoteInput(in);
  auto state = std::make_unique<decode::TImageState>();
  if (decode::ReadTimFile(in, *state) == decode::TReadResult::NotTim) return decode::TReadResult::NotTim;
  if (state->PicWidth <= 0 || state->PicHeight <= 0)
    throw ENoPicture(std::to_string(state->PicWidth) + " x " + std::to_string(state->PicHeight) +
                     " pixels: no picture to write" + (state->CW > 0 ? ", only palettes" : "") +
                     "; nothing written");
  const std::string shortfall = StoreShortfall(*state);
  decode::TDib dib = decode::BuildBitmap(*state);
  state.reset();
  WriteBmpFile(out, dib);
  if (warnings && !shortfall.empty()) *warnings << "tim2bmp: " << in << ": " << shortfall << "\n";
  return decode::TReadResult::Loaded;
}

int Run(const std::vector<std::string>& args, std::ostream& err) {
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "tim2bmp " << rtl::ProgramVersion() << "\n";
    return 0;
  }
  if (args.size() != 2) {
    err << SUsage << "\n";
    return ExitUsage;
  }
  // Each line names the file at fault; the viewer's message for a file it
  // cannot create names it already.
  const std::string& in = args[0];
  const std::string prefix = "tim2bmp: " + in + ": ";
  try {
    if (ConvertFile(in, args[1], &err) == decode::TReadResult::Loaded) return 0;
    err << prefix << SNotTimFile << ".\n";
  } catch (const rtl::EFCreateError& e) {
    err << "tim2bmp: " << e.Message() << ".\n";
  } catch (const rtl::Exception& e) {
    err << prefix << e.Message() << ".\n";
  } catch (const std::bad_alloc&) {
    err << prefix << rtl::SOutOfMemory << ".\n";
  }
  return ExitFailure;
}

}  // namespace tim2bmp
