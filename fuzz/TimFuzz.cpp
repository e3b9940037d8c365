// Any bytes, written to a file, read as a TIM file and drawn as a bitmap.
// Hostile sizes may raise the run-time's out-of-memory error; nothing else
// may go wrong, and the bitmap must have the layout the display expects.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode/Bitmap.h"
#include "decode/TimFile.h"
#include "rtl/SysUtils.h"

namespace {

// ReadTimFile takes a path; one file per fuzzing process, in memory where
// the system has a RAM disk.
const std::string& InputPath() {
  static const std::string path = [] {
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(folder) + "/tim_fuzz." + std::to_string(getpid()) + ".tim";
    std::atexit([] { std::remove(InputPath().c_str()); });
    return p;
  }();
  return path;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The loop over rows would otherwise drown the fuzzer in comparisons of its
// own.
__attribute__((no_sanitize("coverage"))) void CheckLayout(const decode::TImageState& state, const decode::TDib& dib) {
  const bool paletted = (state.PixelMode & 3) <= 1;
  Check(dib.HeaderSize == decode::InfoHeaderSize + (paletted ? decode::ColourTableSize : 0));
  Check(dib.Width == state.PicWidth && dib.Height == state.PicHeight);
  const std::size_t pixelBytes = static_cast<std::size_t>(dib.Width) * (paletted ? 1 : 3);
  Check(dib.RowBytes % 4 == 0 && dib.RowBytes >= pixelBytes && dib.RowBytes < pixelBytes + 4);
  Check(dib.PixelsSize == dib.RowBytes * static_cast<std::size_t>(dib.Height));
  for (int y = 0; y < dib.Height; ++y)
    for (std::size_t i = pixelBytes; i < dib.RowBytes; ++i) Check(dib.Pixels[y * dib.RowBytes + i] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(InputPath().c_str(), "wb");
  if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();

  // An all-zero record per input keeps every run reproducible from its input
  // alone; one allocation for all of them keeps the fuzzer fast.
  static decode::TImageState* const state = new decode::TImageState{};
  std::memset(state, 0, sizeof *state);
  try {
    if (decode::ReadTimFile(InputPath(), *state) == decode::TReadResult::NotTim) return 0;
    decode::TDib dib = decode::BuildBitmap(*state);
    CheckLayout(*state, dib);
  } catch (const rtl::EOutOfMemory&) {
    // a header asking for more than MaxPicturePixels
  }
  return 0;
}
