// What every timkit subcommand shares: reading inputs, writing outputs
// safely, PNG and BMP encoding, error lines, exit codes, progress, and the
// shape of a subcommand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/TimPicture.h"

namespace CLI {
class App;
}

namespace timkit {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;  // some file failed
constexpr int ExitUsage = 2;   // the command line was wrong

// Why one file failed, in plain words; shown as `timkit: FILE: reason`.
class TFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The text of a system error code, as the C library gives it ("No such
// file or directory").
std::string SystemReason(int err);

// Most of a file a TIM can take: the largest CLUT and picture the readers
// accept fit many times over. Longer files (a disc image given by mistake)
// are read this far only.
constexpr std::size_t MaxInputBytes = std::size_t{64} << 20;

// Throws TFileError.
std::vector<std::uint8_t> ReadInputFile(const std::string& path);

// A file's first MaxInputBytes bytes for one command that reads a single
// file: a regular file is mapped, so its bytes are neither copied nor
// zeroed first (for a thumbnail that was a tenth of the time); anything
// else is read as ReadInputFile does. Should a mapped file be cut short
// meanwhile, the process ends at once with `timkit: FILE: the file was cut
// short while it was read` and ExitFailed, not a bus error: nothing has
// been written by then. Throws TFileError.
class TInputBytes {
public:
  explicit TInputBytes(const std::string& path);
  ~TInputBytes();
  TInputBytes(const TInputBytes&) = delete;
  TInputBytes& operator=(const TInputBytes&) = delete;
  decode::TByteView View() const;

private:
  void* Mapped = nullptr;
  std::size_t Size = 0;
  std::vector<std::uint8_t> Read;
};

// Writes through a temporary file beside `path` and a rename, so a failure
// never leaves a half-written or destroyed file. Throws TFileError.
void WriteOutputFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// `timkit: FILE: reason` on standard error, one whole line at a time even
// from several threads.
void ReportError(const std::string& file, const std::string& reason);

// A 4- or 8-bit PNG with a palette (tRNS where a colour is not opaque).
struct TIndexedImage {
  unsigned Width = 0, Height = 0;
  unsigned BitDepth = 8;                // 4 or 8
  std::vector<std::uint8_t> Indices;    // one byte a pixel, rows top to bottom
  std::vector<std::uint32_t> Palette;   // R | G << 8 | B << 16 | A << 24; at most 1 << BitDepth
};

// What an RGBA picture's rows hold, which picks how it is compressed:
//   Palette: the colours of a 4- or 8-bit picture, where equal indices give
//     equal pixels; such rows compress best unfiltered.
//   DirectColour: 15- and 24-bit shading, best predicted from the pixel's
//     neighbours (the Paeth filter).
//   Thumbnail: a reduced picture, made often and kept in a cache: one cheap
//     filter and light compression.
// Pictures are compressed at zlib level 4: against the library's default
// (level 6, every filter tried on every row) smaller files in a quarter of
// the instructions (bench/README.md).
enum class TPngContent { Palette, DirectColour, Thumbnail };
TPngContent PngContentOf(const decode::TTimPicture& picture);

// The zlib level and the one filter every row gets; public for the
// benchmark, which sets another PNG library the same way.
enum class TPngFilter { None, Sub, Paeth };
struct TPngSettings {
  int Level;
  TPngFilter Filter;
};
TPngSettings PngSettingsOf(TPngContent content);

// Throw TFileError when the PNG library refuses.
std::vector<std::uint8_t> EncodePng(const decode::TRgbaImage& image, TPngContent content);
std::vector<std::uint8_t> EncodeIndexedPng(const TIndexedImage& image);
// A 24-bit bottom-up BMP, as tim2bmp writes; alpha is dropped.
std::vector<std::uint8_t> EncodeBmp(const decode::TRgbaImage& image);

// "n/total name" on standard error, redrawn in place, only when standard
// error is a terminal.
class TProgress {
public:
  explicit TProgress(std::size_t total);
  ~TProgress();  // clears the line
  void Step(const std::string& name);

private:
  std::mutex Lock;
  std::size_t Total, Done = 0;
  bool Shown;
};

// Runs `work(i)` for i in [0, count) on `jobs` threads (0: every core).
void ForEachParallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work);

// A subcommand: its parser, and what runs when it was chosen (returns the
// exit status). Each subcommand has a Setup function in a file of its own,
// listed once in Commands.cpp.
struct TCommand {
  CLI::App* App = nullptr;
  std::function<int()> Run;
};
using TCommandSetup = TCommand (*)(CLI::App& timkit);
const std::vector<TCommandSetup>& Commands();

}  // namespace timkit
